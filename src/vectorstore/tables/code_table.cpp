#include "vectorstore/tables/code_table.h"

#include <algorithm>

#include "vectorstore/tables/record_table.h"

namespace ostrivane::vectorstore {
namespace {

constexpr char CREATE_TABLE[] = R"sql(
CREATE TABLE IF NOT EXISTS window_codes(
  number INTEGER PRIMARY KEY,
  collection INTEGER NOT NULL,
  codes BLOB NOT NULL);
)sql";
constexpr char WRITE_CODES[] =
    "INSERT OR REPLACE INTO window_codes(number, collection, codes) VALUES(?1, ?2, ?3)";
constexpr char DELETE_CODES[] = "DELETE FROM window_codes WHERE number = ?1";
// The index on (collection, written) holds every number of the collection
// without the rows' blobs.
constexpr char COUNT_UNCODED[] =
    "SELECT COUNT(*) FROM records INDEXED BY records_by_written WHERE collection = ?1"
    " AND NOT EXISTS (SELECT 1 FROM window_codes AS c WHERE c.number = records.number)";
constexpr char SELECT_ALL_UNCODED[] =
    "SELECT number FROM records INDEXED BY records_by_written WHERE collection = ?1"
    " AND NOT EXISTS (SELECT 1 FROM window_codes AS c WHERE c.number = records.number)";
// In number order along the table itself, each batch starting where the
// last one ended.
constexpr char SELECT_UNCODED[] =
    "SELECT number FROM records NOT INDEXED WHERE collection = ?1 AND number > ?2"
    " AND NOT EXISTS (SELECT 1 FROM window_codes AS c WHERE c.number = records.number)"
    " ORDER BY number LIMIT ?3";
// length() of a blob reads no more than the row's header.
constexpr char CODED_BYTES[] =
    "SELECT COALESCE(SUM(length(codes)), 0) FROM window_codes WHERE collection = ?1";
constexpr char UNCODED_FLOAT_BYTES[] =
    "SELECT COALESCE(SUM(length(embedding)), 0) FROM records WHERE collection = ?1"
    " AND NOT EXISTS (SELECT 1 FROM window_codes AS c WHERE c.number = records.number)";
constexpr char SELECT_CODES[] =
    "SELECT number, codes FROM window_codes WHERE collection = ?1 ORDER BY number";

}  // namespace

void create_code_table(SqliteDatabase& database) { database.execute(CREATE_TABLE); }

void write_codes(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                 std::span<const std::byte> codes) {
  auto write = database.statement(WRITE_CODES);
  write.bind(1, number);
  write.bind(2, collection);
  write.bind(3, codes);
  write.step();
}

void delete_codes(SqliteDatabase& database, std::int64_t number) {
  auto erase = database.statement(DELETE_CODES);
  erase.bind(1, number);
  erase.step();
}

std::size_t count_uncoded(SqliteDatabase& database, std::int64_t collection) {
  return count_in_collection(database, COUNT_UNCODED, collection);
}

std::vector<std::int64_t> select_uncoded(SqliteDatabase& database, std::int64_t collection,
                                         std::int64_t after, std::int64_t limit) {
  return select_numbers(database, SELECT_UNCODED, collection, after, limit);
}

std::vector<std::int64_t> select_all_uncoded(SqliteDatabase& database, std::int64_t collection) {
  auto select = database.statement(SELECT_ALL_UNCODED);
  select.bind(1, collection);
  std::vector<std::int64_t> numbers;
  while (select.step()) numbers.push_back(select.column_int64(0));
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::size_t coded_bytes(SqliteDatabase& database, std::int64_t collection) {
  return count_in_collection(database, CODED_BYTES, collection);
}

std::size_t count_uncoded_windows(SqliteDatabase& database, std::int64_t collection,
                                  std::size_t dimension) {
  return count_in_collection(database, UNCODED_FLOAT_BYTES, collection) /
         (dimension * sizeof(float));
}

void for_each_record_codes(
    SqliteDatabase& database, std::int64_t collection,
    const std::function<void(std::int64_t, std::span<const std::byte>)>& visit) {
  auto select = database.statement(SELECT_CODES);
  select.bind(1, collection);
  while (select.step()) visit(select.column_int64(0), select.column_blob(1));
}

}  // namespace ostrivane::vectorstore
