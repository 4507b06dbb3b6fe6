#include "vectorstore/tables/record_table.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrivane::vectorstore {
namespace {

// AUTOINCREMENT keeps record numbers growing even past a rolled-back or
// failed insert, which the in-memory rows rely on to stay sorted by number.
constexpr char CREATE_TABLES[] = R"sql(
CREATE TABLE IF NOT EXISTS collections(
  number INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  dimension INTEGER NOT NULL,
  model TEXT);
CREATE TABLE IF NOT EXISTS collection_metadata(
  collection INTEGER NOT NULL REFERENCES collections(number),
  position INTEGER NOT NULL,
  key TEXT NOT NULL,
  value NOT NULL,
  PRIMARY KEY(collection, position)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS records(
  number INTEGER PRIMARY KEY AUTOINCREMENT,
  collection INTEGER NOT NULL REFERENCES collections(number),
  id TEXT NOT NULL,
  document TEXT NOT NULL,
  embedding BLOB NOT NULL,
  written INTEGER NOT NULL,
  windowed INTEGER NOT NULL DEFAULT 0,
  UNIQUE(collection, id));
CREATE INDEX IF NOT EXISTS records_by_written ON records(collection, written);
CREATE TABLE IF NOT EXISTS record_metadata(
  record INTEGER NOT NULL REFERENCES records(number),
  position INTEGER NOT NULL,
  key TEXT NOT NULL,
  value NOT NULL,
  collection INTEGER NOT NULL,
  PRIMARY KEY(record, position)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS record_metadata_by_value
  ON record_metadata(collection, key, value, record);
)sql";

// Stores made before collections named their model lack the column.
constexpr char HAS_MODEL_COLUMN[] =
    "SELECT COUNT(*) FROM pragma_table_info('collections') WHERE name = 'model'";
constexpr char ADD_MODEL_COLUMN[] = "ALTER TABLE collections ADD COLUMN model TEXT";
// Stores made before documents were embedded as windows lack the column;
// their records keep 0 there until they are embedded again.
constexpr char HAS_WINDOWED_COLUMN[] =
    "SELECT COUNT(*) FROM pragma_table_info('records') WHERE name = 'windowed'";
constexpr char ADD_WINDOWED_COLUMN[] =
    "ALTER TABLE records ADD COLUMN windowed INTEGER NOT NULL DEFAULT 0";
constexpr char UNMARK_WINDOWED[] = "UPDATE records SET windowed = 0";
constexpr char SELECT_COLLECTION[] =
    "SELECT number, dimension, model FROM collections WHERE name = ?1";
constexpr char INSERT_COLLECTION[] =
    "INSERT INTO collections(name, dimension, model) VALUES(?1, ?2, ?3) RETURNING number";
constexpr char SET_COLLECTION_MODEL[] = "UPDATE collections SET model = ?2 WHERE number = ?1";
constexpr char SELECT_COLLECTION_METADATA[] =
    "SELECT key, value FROM collection_metadata WHERE collection = ?1 ORDER BY position";
constexpr char INSERT_COLLECTION_METADATA[] =
    "INSERT INTO collection_metadata(collection, position, key, value) VALUES(?1, ?2, ?3, ?4)";
// A pass over the table in number order needs no sort, where the index on
// collection would need one of every embedding.
constexpr char SELECT_EMBEDDINGS[] =
    "SELECT number, embedding FROM records NOT INDEXED WHERE collection = ?1 ORDER BY number";
// The write number is computed in place so that it stays right whatever
// happened to the database since it was opened; the index on
// (collection, written) makes the MAX a single lookup.
constexpr char INSERT_RECORD[] =
    "INSERT INTO records(collection, id, document, embedding, written, windowed)"
    " VALUES(?1, ?2, ?3, ?4,"
    " (SELECT COALESCE(MAX(written), 0) + 1 FROM records WHERE collection = ?1), 1)"
    " ON CONFLICT(collection, id) DO NOTHING RETURNING number";
constexpr char UPDATE_RECORD[] =
    "UPDATE records SET document = ?3, embedding = ?4, windowed = 1,"
    " written = (SELECT MAX(written) + 1 FROM records WHERE collection = ?1)"
    " WHERE collection = ?1 AND id = ?2 RETURNING number";
constexpr char DELETE_RECORD_METADATA[] = "DELETE FROM record_metadata WHERE record = ?1";
constexpr char INSERT_RECORD_METADATA[] =
    "INSERT INTO record_metadata(record, position, key, value, collection)"
    " VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr char SELECT_RECORD_METADATA[] =
    "SELECT key, value FROM record_metadata WHERE record = ?1 ORDER BY position";
constexpr char RECORD_EXISTS[] = "SELECT 1 FROM records WHERE number = ?1";
constexpr char SELECT_RECORD_ID[] = "SELECT id FROM records WHERE number = ?1";
constexpr char SELECT_RECORD[] = "SELECT id, document FROM records WHERE number = ?1";
constexpr char SELECT_RECORD_BY_ID[] =
    "SELECT number, document FROM records WHERE collection = ?1 AND id = ?2";
constexpr char SELECT_NUMBER_BY_ID[] =
    "SELECT number FROM records WHERE collection = ?1 AND id = ?2";
constexpr char DELETE_RECORD[] =
    "DELETE FROM records WHERE collection = ?1 AND id = ?2 RETURNING number";
constexpr char COUNT_RECORDS[] =
    "SELECT COUNT(*) FROM records INDEXED BY records_by_written WHERE collection = ?1";
constexpr char SELECT_WINDOWS[] = "SELECT embedding FROM records WHERE number = ?1";
constexpr char COUNT_UNWINDOWED[] =
    "SELECT COUNT(*) FROM records WHERE collection = ?1 AND windowed = 0";
constexpr char SELECT_UNWINDOWED[] =
    "SELECT number FROM records NOT INDEXED"
    " WHERE collection = ?1 AND windowed = 0 AND number > ?2 ORDER BY number LIMIT ?3";
// Leaves `written` alone: embedding a record again is not a write of its
// conversation, and the order of recents must not change.
constexpr char WRITE_WINDOWS[] =
    "UPDATE records SET embedding = ?2, windowed = 1 WHERE number = ?1 AND windowed = 0"
    " RETURNING number";

constexpr char APPEND_WINDOW[] =
    "UPDATE records SET embedding = ?2 WHERE number = ?1 AND windowed = 1 RETURNING number";

// Binds parameters 2 (position), 3 (key) and 4 (value) for each pair and
// runs `insert`, whose other parameters the caller has bound.
void insert_metadata(Statement& insert, const Metadata& metadata) {
  std::int64_t position = 0;
  for (const auto& [key, value] : metadata) {
    insert.bind(2, position++);
    insert.bind(3, key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      insert.bind(4, *text);
    } else {
      const double number = std::get<double>(value);
      if (std::isnan(number)) throw StoreError("metadata value of \"" + key + "\" is NaN");
      insert.bind(4, number);
    }
    insert.step();
  }
}

// Reads (key, value) rows of `select`, whose parameters the caller has bound.
Metadata read_metadata(Statement& select) {
  Metadata metadata;
  while (select.step()) {
    std::string key = select.column_text(0);
    switch (select.column_type(1)) {
      case SQLITE_TEXT:
        metadata.emplace_back(std::move(key), select.column_text(1));
        break;
      case SQLITE_FLOAT:
      case SQLITE_INTEGER:
        metadata.emplace_back(std::move(key), select.column_double(1));
        break;
      default:
        throw StoreError("metadata value of \"" + key + "\" is neither text nor a number");
    }
  }
  return metadata;
}

Metadata read_record_metadata(SqliteDatabase& database, std::int64_t number) {
  auto select = database.statement(SELECT_RECORD_METADATA);
  select.bind(1, number);
  return read_metadata(select);
}

void write_record_metadata(SqliteDatabase& database, std::int64_t collection,
                           std::int64_t number, const Metadata& metadata) {
  auto insert = database.statement(INSERT_RECORD_METADATA);
  insert.bind(1, number);
  insert.bind(5, collection);
  insert_metadata(insert, metadata);
}

// Runs `sql`, an insert or update of one record that returns its number,
// and gives that number, or nothing when no row was written.
std::optional<std::int64_t> write_record(SqliteDatabase& database, const char* sql,
                                         std::int64_t collection, const Record& record,
                                         std::span<const float> embedding) {
  auto write = database.statement(sql);
  write.bind(1, collection);
  write.bind(2, record.id);
  write.bind(3, record.document);
  write.bind(4, std::as_bytes(embedding));
  if (!write.step()) return std::nullopt;
  return write.column_int64(0);
}

// The windows of a blob: a non-zero whole number of embeddings of
// `dimension` floats.
std::vector<float> windows_of(std::int64_t number, std::span<const std::byte> blob,
                              std::size_t dimension) {
  const std::size_t row_bytes = dimension * sizeof(float);
  if (blob.empty() || blob.size() % row_bytes != 0) {
    throw StoreError("record " + std::to_string(number) + " has an embedding of " +
                     std::to_string(blob.size()) + " bytes, not a multiple of " +
                     std::to_string(row_bytes));
  }
  // The blob's bytes need not be aligned for float, so they are copied out
  // rather than viewed in place.
  std::vector<float> windows(blob.size() / sizeof(float));
  std::memcpy(windows.data(), blob.data(), blob.size());
  return windows;
}

}  // namespace

void create_record_tables(SqliteDatabase& database) {
  database.execute(CREATE_TABLES);
  auto has_model = database.statement(HAS_MODEL_COLUMN);
  has_model.step();
  if (has_model.column_int64(0) == 0) database.execute(ADD_MODEL_COLUMN);
  auto has_windowed = database.statement(HAS_WINDOWED_COLUMN);
  has_windowed.step();
  if (has_windowed.column_int64(0) == 0) database.execute(ADD_WINDOWED_COLUMN);
}

void unmark_windowed(SqliteDatabase& database) { database.execute(UNMARK_WINDOWED); }

CollectionRow find_or_create_collection(SqliteDatabase& database, const std::string& name,
                                        const Metadata& metadata, const ModelSignature& model) {
  auto select = database.statement(SELECT_COLLECTION);
  select.bind(1, name);
  CollectionRow row;
  if (select.step()) {
    row.number = select.column_int64(0);
    const auto stored_dimension = select.column_int64(1);
    const bool names_model = select.column_type(2) != SQLITE_NULL;
    const std::string stored_model = select.column_text(2);
    if (stored_dimension != static_cast<std::int64_t>(model.dimension) ||
        (names_model && stored_model != model.name)) {
      throw StoreError("collection \"" + name + "\" holds embeddings of " +
                       (names_model ? "model \"" + stored_model + "\" with " : std::string()) +
                       std::to_string(stored_dimension) + " floats, not of model \"" + model.name +
                       "\" with " + std::to_string(model.dimension));
    }
    if (!names_model) {
      auto set_model = database.statement(SET_COLLECTION_MODEL);
      set_model.bind(1, row.number);
      set_model.bind(2, model.name);
      set_model.step();
    }
    auto select_metadata = database.statement(SELECT_COLLECTION_METADATA);
    select_metadata.bind(1, row.number);
    row.metadata = read_metadata(select_metadata);
    return row;
  }
  auto insert = database.statement(INSERT_COLLECTION);
  insert.bind(1, name);
  insert.bind(2, static_cast<std::int64_t>(model.dimension));
  insert.bind(3, model.name);
  insert.step();
  row.number = insert.column_int64(0);
  auto insert_metadata_row = database.statement(INSERT_COLLECTION_METADATA);
  insert_metadata_row.bind(1, row.number);
  insert_metadata(insert_metadata_row, metadata);
  row.metadata = metadata;
  return row;
}

void for_each_record_windows(
    SqliteDatabase& database, std::int64_t collection, std::size_t dimension,
    const std::function<void(std::int64_t, std::span<const float>)>& visit) {
  auto select = database.statement(SELECT_EMBEDDINGS);
  select.bind(1, collection);
  while (select.step()) {
    const std::int64_t number = select.column_int64(0);
    visit(number, windows_of(number, select.column_blob(1), dimension));
  }
}

std::vector<float> read_windows(SqliteDatabase& database, std::int64_t number,
                                std::size_t dimension) {
  auto select = database.statement(SELECT_WINDOWS);
  select.bind(1, number);
  if (!select.step()) throw StoreError("record " + std::to_string(number) + " is missing");
  return windows_of(number, select.column_blob(0), dimension);
}

std::size_t count_records(SqliteDatabase& database, std::int64_t collection) {
  return count_in_collection(database, COUNT_RECORDS, collection);
}

std::size_t count_in_collection(SqliteDatabase& database, const char* count_sql,
                                std::int64_t collection) {
  auto count = database.statement(count_sql);
  count.bind(1, collection);
  count.step();
  return static_cast<std::size_t>(count.column_int64(0));
}

std::vector<std::int64_t> select_numbers(SqliteDatabase& database, const char* select_sql,
                                         std::int64_t collection, std::int64_t after,
                                         std::int64_t limit) {
  auto select = database.statement(select_sql);
  select.bind(1, collection);
  select.bind(2, after);
  select.bind(3, limit);
  std::vector<std::int64_t> numbers;
  while (select.step()) numbers.push_back(select.column_int64(0));
  return numbers;
}

std::size_t count_unwindowed(SqliteDatabase& database, std::int64_t collection) {
  return count_in_collection(database, COUNT_UNWINDOWED, collection);
}

std::vector<std::int64_t> select_unwindowed(SqliteDatabase& database, std::int64_t collection,
                                            std::int64_t after, std::int64_t limit) {
  return select_numbers(database, SELECT_UNWINDOWED, collection, after, limit);
}

bool write_windows(SqliteDatabase& database, std::int64_t number, std::span<const float> windows) {
  auto write = database.statement(WRITE_WINDOWS);
  write.bind(1, number);
  write.bind(2, std::as_bytes(windows));
  return write.step();
}

std::optional<std::vector<float>> append_window(SqliteDatabase& database, std::int64_t number,
                                                std::span<const float> window) {
  std::vector<float> windows = read_windows(database, number, window.size());
  windows.insert(windows.end(), window.begin(), window.end());
  auto write = database.statement(APPEND_WINDOW);
  write.bind(1, number);
  write.bind(2, std::as_bytes(std::span<const float>(windows)));
  if (!write.step()) return std::nullopt;
  return windows;
}

std::int64_t insert_record(SqliteDatabase& database, std::int64_t collection,
                           const Record& record, std::span<const float> embedding) {
  const auto number = write_record(database, INSERT_RECORD, collection, record, embedding);
  if (!number) throw StoreError("a record with id \"" + record.id + "\" already exists");
  write_record_metadata(database, collection, *number, record.metadata);
  return *number;
}

std::int64_t update_record(SqliteDatabase& database, std::int64_t collection,
                           const Record& record, std::span<const float> embedding) {
  const auto number = write_record(database, UPDATE_RECORD, collection, record, embedding);
  if (!number) throw StoreError("no record has id \"" + record.id + "\"");
  auto erase = database.statement(DELETE_RECORD_METADATA);
  erase.bind(1, *number);
  erase.step();
  write_record_metadata(database, collection, *number, record.metadata);
  return *number;
}

bool record_exists(SqliteDatabase& database, std::int64_t number) {
  auto select = database.statement(RECORD_EXISTS);
  select.bind(1, number);
  return select.step();
}

std::string read_record_id(SqliteDatabase& database, std::int64_t number) {
  auto select = database.statement(SELECT_RECORD_ID);
  select.bind(1, number);
  if (!select.step()) throw StoreError("record " + std::to_string(number) + " is missing");
  return select.column_text(0);
}

Record read_record(SqliteDatabase& database, std::int64_t number) {
  auto select = database.statement(SELECT_RECORD);
  select.bind(1, number);
  if (!select.step()) throw StoreError("record " + std::to_string(number) + " is missing");
  Record record{select.column_text(0), select.column_text(1), {}};
  record.metadata = read_record_metadata(database, number);
  return record;
}

std::vector<Record> read_recent_records(SqliteDatabase& database, std::int64_t collection,
                                        std::int64_t limit) {
  auto select = database.statement(SELECT_RECENT);
  select.bind(1, collection);
  select.bind(2, limit);
  std::vector<Record> records;
  while (select.step()) {
    records.push_back({select.column_text(1), select.column_text(2),
                       read_record_metadata(database, select.column_int64(0))});
  }
  return records;
}

std::optional<std::int64_t> delete_record(SqliteDatabase& database, std::int64_t collection,
                                          const std::string& id) {
  std::int64_t number = 0;
  {
    auto erase = database.statement(DELETE_RECORD);
    erase.bind(1, collection);
    erase.bind(2, id);
    if (!erase.step()) return std::nullopt;
    number = erase.column_int64(0);
  }
  auto erase_metadata = database.statement(DELETE_RECORD_METADATA);
  erase_metadata.bind(1, number);
  erase_metadata.step();
  return number;
}

std::optional<Record> read_record_by_id(SqliteDatabase& database, std::int64_t collection,
                                        const std::string& id) {
  auto select = database.statement(SELECT_RECORD_BY_ID);
  select.bind(1, collection);
  select.bind(2, id);
  if (!select.step()) return std::nullopt;
  Record record{id, select.column_text(1), {}};
  record.metadata = read_record_metadata(database, select.column_int64(0));
  return record;
}

std::optional<std::int64_t> read_record_number(SqliteDatabase& database, std::int64_t collection,
                                               const std::string& id) {
  auto select = database.statement(SELECT_NUMBER_BY_ID);
  select.bind(1, collection);
  select.bind(2, id);
  if (!select.step()) return std::nullopt;
  return select.column_int64(0);
}

std::vector<PageEntry> read_records_before(SqliteDatabase& database, std::int64_t collection,
                                           const std::string& key,
                                           const std::optional<PagePosition>& after,
                                           std::int64_t limit) {
  auto select = database.statement(SELECT_BEFORE);
  select.bind(1, collection);
  select.bind(2, key);
  // Every number sorts at or below infinity, and every text above it, so the
  // first page needs no bound of its own.
  select.bind(3, after ? after->value : std::numeric_limits<double>::infinity());
  if (after) select.bind(4, after->id);
  select.bind(5, limit);
  std::vector<PageEntry> entries;
  while (select.step()) {
    const double value = select.column_double(3);
    entries.push_back({{select.column_text(1), select.column_text(2),
                        read_record_metadata(database, select.column_int64(0))},
                       value});
  }
  return entries;
}

std::vector<Record> read_records_by_highest(SqliteDatabase& database, std::int64_t collection,
                                            const std::string& key, std::int64_t limit) {
  auto select = database.statement(SELECT_BY_HIGHEST);
  select.bind(1, collection);
  select.bind(2, key);
  select.bind(3, limit);
  std::vector<Record> records;
  while (select.step()) records.push_back(read_record(database, select.column_int64(0)));
  return records;
}

std::vector<std::string> select_ids_where(SqliteDatabase& database, std::int64_t collection,
                                          const std::string& key, const MetadataValue& value,
                                          std::int64_t limit) {
  auto select = database.statement(SELECT_IDS_WHERE);
  select.bind(1, collection);
  select.bind(2, key);
  std::visit([&select](const auto& v) { select.bind(3, v); }, value);
  select.bind(4, limit);
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.column_text(0));
  return ids;
}

std::vector<std::string> select_distinct_texts(SqliteDatabase& database, std::int64_t collection,
                                               const std::string& key) {
  std::vector<std::string> texts;
  // Each step seeks past the text before rather than reading its run of records. Every number
  // sorts at or below infinity and every text above it, so the first step passes the numbers.
  for (;;) {
    auto select = database.statement(SELECT_TEXT_AFTER);
    select.bind(1, collection);
    select.bind(2, key);
    if (texts.empty()) {
      select.bind(3, std::numeric_limits<double>::infinity());
    } else {
      select.bind(3, std::string_view(texts.back()));
    }
    if (!select.step()) return texts;
    texts.push_back(select.column_text(0));
  }
}

}  // namespace ostrivane::vectorstore
