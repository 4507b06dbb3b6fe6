#include "vectorstore/tables/tombstone_table.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "vectorstore/tables/sha256.h"

namespace ostrivane::vectorstore {
namespace {

constexpr char CREATE_TABLE[] =
    "CREATE TABLE IF NOT EXISTS tombstones("
    " collection INTEGER NOT NULL REFERENCES collections(number),"
    " key_digest BLOB NOT NULL,"
    " removed_at REAL NOT NULL,"
    " PRIMARY KEY(collection, key_digest)) WITHOUT ROWID";
constexpr char UPSERT[] =
    "INSERT INTO tombstones(collection, key_digest, removed_at) VALUES(?1, ?2, ?3)"
    " ON CONFLICT(collection, key_digest) DO UPDATE"
    " SET removed_at = MAX(removed_at, excluded.removed_at)";
constexpr char SELECT[] =
    "SELECT removed_at FROM tombstones WHERE collection = ?1 AND key_digest = ?2";
constexpr char PAGE_FROM_START[] =
    "SELECT key_digest, removed_at FROM tombstones WHERE collection = ?1"
    " ORDER BY key_digest LIMIT ?2";
constexpr char PAGE_AFTER[] =
    "SELECT key_digest, removed_at FROM tombstones WHERE collection = ?1 AND key_digest > ?3"
    " ORDER BY key_digest LIMIT ?2";
constexpr char DELETE[] = "DELETE FROM tombstones WHERE collection = ?1 AND key_digest = ?2";

}  // namespace

void create_tombstone_table(SqliteDatabase& database) { database.execute(CREATE_TABLE); }

void write_tombstone(SqliteDatabase& database, std::int64_t collection,
                     const Tombstone& tombstone) {
  write_digest_tombstone(database, collection, {sha256(tombstone.key), tombstone.time});
}

void write_digest_tombstone(SqliteDatabase& database, std::int64_t collection,
                            const DigestTombstone& tombstone) {
  if (std::isnan(tombstone.time)) throw StoreError("a tombstone's time is NaN");
  auto upsert = database.statement(UPSERT);
  upsert.bind(1, collection);
  upsert.bind(2, tombstone.digest);
  upsert.bind(3, tombstone.time);
  upsert.step();
}

std::vector<DigestTombstone> read_tombstone_page(SqliteDatabase& database, std::int64_t collection,
                                                 const std::optional<std::array<std::byte, 32>>& after,
                                                 std::int64_t limit) {
  std::vector<DigestTombstone> page;
  if (limit <= 0) return page;
  auto select = database.statement(after ? PAGE_AFTER : PAGE_FROM_START);
  select.bind(1, collection);
  select.bind(2, limit);
  if (after) select.bind(3, *after);
  while (select.step()) {
    const std::span<const std::byte> digest = select.column_blob(0);
    DigestTombstone tombstone{{}, select.column_double(1)};
    if (digest.size() != tombstone.digest.size()) throw StoreError("a tombstone's digest is not 32 bytes");
    std::copy(digest.begin(), digest.end(), tombstone.digest.begin());
    page.push_back(tombstone);
  }
  return page;
}

std::optional<double> read_tombstone(SqliteDatabase& database, std::int64_t collection,
                                     std::string_view key) {
  auto select = database.statement(SELECT);
  select.bind(1, collection);
  select.bind(2, sha256(key));
  if (!select.step()) return std::nullopt;
  return select.column_double(0);
}

void erase_tombstone(SqliteDatabase& database, std::int64_t collection, std::string_view key) {
  auto erase = database.statement(DELETE);
  erase.bind(1, collection);
  erase.bind(2, sha256(key));
  erase.step();
}

}  // namespace ostrivane::vectorstore
