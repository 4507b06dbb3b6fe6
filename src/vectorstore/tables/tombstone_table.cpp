#include "vectorstore/tables/tombstone_table.h"

#include <cmath>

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
constexpr char DELETE[] = "DELETE FROM tombstones WHERE collection = ?1 AND key_digest = ?2";

}  // namespace

void create_tombstone_table(SqliteDatabase& database) { database.execute(CREATE_TABLE); }

void write_tombstone(SqliteDatabase& database, std::int64_t collection,
                     const Tombstone& tombstone) {
  if (std::isnan(tombstone.time)) throw StoreError("a tombstone's time is NaN");
  auto upsert = database.statement(UPSERT);
  upsert.bind(1, collection);
  upsert.bind(2, sha256(tombstone.key));
  upsert.bind(3, tombstone.time);
  upsert.step();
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
