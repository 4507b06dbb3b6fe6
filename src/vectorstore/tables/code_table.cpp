#include "vectorstore/tables/code_table.h"

#include <algorithm>
#include <stdexcept>
#include <string>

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
constexpr char COUNT_RECORDS[] =
    "SELECT COUNT(*) FROM records INDEXED BY records_by_written WHERE collection = ?1";
constexpr char SELECT_CODES[] =
    "SELECT number, codes FROM window_codes WHERE collection = ?1 ORDER BY number";

std::vector<std::int64_t> all_uncoded(SqliteDatabase& database, std::int64_t collection) {
  auto select = database.statement(SELECT_ALL_UNCODED);
  select.bind(1, collection);
  std::vector<std::int64_t> numbers;
  while (select.step()) numbers.push_back(select.column_int64(0));
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::size_t bytes_in_collection(SqliteDatabase& database, const char* sql,
                                std::int64_t collection) {
  auto sum = database.statement(sql);
  sum.bind(1, collection);
  sum.step();
  return static_cast<std::size_t>(sum.column_int64(0));
}

// The windows of every record of the collection: those of its codes, and
// those of the float windows of the records without codes.
std::size_t windows_of_records(SqliteDatabase& database, std::int64_t collection,
                               std::size_t dimension) {
  return bytes_in_collection(database, CODED_BYTES, collection) / WindowCodes::row_bytes(dimension) +
         bytes_in_collection(database, UNCODED_FLOAT_BYTES, collection) /
             (dimension * sizeof(float));
}

// The records' codes from the table, merged in number order with those
// computed from the floats of the records in `uncoded`.
void load_codes(SqliteDatabase& database, std::int64_t collection, std::size_t dimension,
                const std::vector<std::int64_t>& uncoded, EmbeddingIndex& index) {
  auto next_uncoded = uncoded.begin();
  const auto append_uncoded_before = [&](std::int64_t limit) {
    for (; next_uncoded != uncoded.end() && *next_uncoded < limit; ++next_uncoded) {
      const std::vector<float> windows = read_windows(database, *next_uncoded, dimension);
      index.append(*next_uncoded, {std::nullopt, WindowCodes(windows, dimension)});
    }
  };
  auto select = database.statement(SELECT_CODES);
  select.bind(1, collection);
  while (select.step()) {
    const std::int64_t number = select.column_int64(0);
    append_uncoded_before(number);
    try {
      index.append(number,
                   {std::nullopt, WindowCodes::from_bytes(select.column_blob(1), dimension)});
    } catch (const std::invalid_argument& malformed) {
      throw StoreError("record " + std::to_string(number) + " has " + malformed.what());
    }
  }
  append_uncoded_before(INT64_MAX);
}

}  // namespace

void create_code_table(SqliteDatabase& database) { database.execute(CREATE_TABLE); }

void write_codes(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                 const WindowCodes& codes) {
  auto write = database.statement(WRITE_CODES);
  write.bind(1, number);
  write.bind(2, collection);
  write.bind(3, codes.bytes());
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

std::unique_ptr<EmbeddingIndex> load_index(SqliteDatabase& database, std::int64_t collection,
                                           std::size_t dimension,
                                           std::size_t exact_scan_windows) {
  auto index = std::make_unique<EmbeddingIndex>(dimension, exact_scan_windows);
  const std::size_t windows = windows_of_records(database, collection, dimension);
  const std::size_t records = count_in_collection(database, COUNT_RECORDS, collection);
  index->reserve(records, windows);
  if (index->exact()) {
    load_embeddings(database, collection, dimension, *index);
  } else {
    load_codes(database, collection, dimension, all_uncoded(database, collection), *index);
  }
  return index;
}

}  // namespace ostrivane::vectorstore
