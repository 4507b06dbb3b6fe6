#include "vectorstore/tables/keyword_table.h"

#include <algorithm>
#include <limits>

#include "vectorstore/tables/record_table.h"

namespace ostrivane::vectorstore {
namespace {

constexpr char CREATE_TABLES[] = R"sql(
CREATE TABLE IF NOT EXISTS keyword_records(
  record INTEGER PRIMARY KEY,
  collection INTEGER NOT NULL,
  title_length INTEGER NOT NULL,
  document_length INTEGER NOT NULL,
  terms BLOB NOT NULL);
)sql";

constexpr char WRITE_WORDS[] =
    "INSERT OR REPLACE INTO keyword_records(record, collection, title_length, document_length,"
    " terms) VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr char DELETE_WORDS[] =
    "DELETE FROM keyword_records WHERE record = ?1"
    " RETURNING title_length, document_length, terms";
constexpr char SELECT_WORDS[] =
    "SELECT record, title_length, document_length, terms FROM keyword_records"
    " WHERE collection = ?1 AND record < ?2 ORDER BY record DESC LIMIT ?3";
constexpr char COUNT_INDEXED_BEFORE[] =
    "SELECT COUNT(*) FROM keyword_records WHERE collection = ?1 AND record < ?2";
constexpr char IS_INDEXED[] = "SELECT 1 FROM keyword_records WHERE record = ?1";
constexpr char COUNT_UNINDEXED[] =
    "SELECT COUNT(*) FROM records AS r WHERE r.collection = ?1"
    " AND NOT EXISTS (SELECT 1 FROM keyword_records AS k WHERE k.record = r.number)";
constexpr char SELECT_UNINDEXED[] =
    "SELECT number FROM records AS r NOT INDEXED WHERE r.collection = ?1 AND r.number > ?2"
    " AND NOT EXISTS (SELECT 1 FROM keyword_records AS k WHERE k.record = r.number)"
    " ORDER BY r.number LIMIT ?3";

std::string_view blob_text(std::span<const std::byte> blob) {
  return {reinterpret_cast<const char*>(blob.data()), blob.size()};
}

}  // namespace

void create_keyword_tables(SqliteDatabase& database) { database.execute(CREATE_TABLES); }

void write_record_words(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                        const RecordWords& words) {
  auto write = database.statement(WRITE_WORDS);
  write.bind(1, number);
  write.bind(2, collection);
  write.bind(3, std::int64_t{words.title_length});
  write.bind(4, std::int64_t{words.document_length});
  write.bind(5, std::as_bytes(std::span(words.terms.data(), words.terms.size())));
  write.step();
}

std::optional<RecordWords> delete_record_words(SqliteDatabase& database, std::int64_t number) {
  auto erase = database.statement(DELETE_WORDS);
  erase.bind(1, number);
  if (!erase.step()) return std::nullopt;
  return RecordWords{static_cast<std::uint32_t>(erase.column_int64(0)),
                     static_cast<std::uint32_t>(erase.column_int64(1)),
                     std::string(blob_text(erase.column_blob(2)))};
}

void load_record_words(SqliteDatabase& database, std::int64_t collection, std::int64_t before,
                       std::size_t limit,
                       const std::function<void(std::int64_t, RecordWords)>& visit) {
  auto select = database.statement(SELECT_WORDS);
  select.bind(1, collection);
  select.bind(2, before);
  select.bind(3, static_cast<std::int64_t>(
                     std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
  while (select.step()) {
    const std::int64_t number = select.column_int64(0);
    visit(number, {static_cast<std::uint32_t>(select.column_int64(1)),
                   static_cast<std::uint32_t>(select.column_int64(2)),
                   std::string(blob_text(select.column_blob(3)))});
  }
}

std::size_t count_indexed_before(SqliteDatabase& database, std::int64_t collection,
                                 std::int64_t before) {
  auto count = database.statement(COUNT_INDEXED_BEFORE);
  count.bind(1, collection);
  count.bind(2, before);
  count.step();
  return static_cast<std::size_t>(count.column_int64(0));
}

bool is_indexed(SqliteDatabase& database, std::int64_t number) {
  auto select = database.statement(IS_INDEXED);
  select.bind(1, number);
  return select.step();
}

std::size_t count_unindexed(SqliteDatabase& database, std::int64_t collection) {
  return count_in_collection(database, COUNT_UNINDEXED, collection);
}

std::vector<std::int64_t> select_unindexed(SqliteDatabase& database, std::int64_t collection,
                                           std::int64_t after, std::int64_t limit) {
  return select_numbers(database, SELECT_UNINDEXED, collection, after, limit);
}

}  // namespace ostrivane::vectorstore
