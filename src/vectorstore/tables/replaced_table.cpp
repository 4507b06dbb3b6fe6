#include "vectorstore/tables/replaced_table.h"

#include <cmath>

namespace ostrivane::vectorstore {
namespace {

constexpr char CREATE_TABLE[] = R"sql(
CREATE TABLE IF NOT EXISTS replaced_documents(
  version INTEGER PRIMARY KEY,
  collection INTEGER NOT NULL REFERENCES collections(number),
  record INTEGER NOT NULL,
  document TEXT NOT NULL,
  title TEXT NOT NULL,
  replaced_at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS replaced_by_record ON replaced_documents(record, replaced_at);
CREATE INDEX IF NOT EXISTS replaced_by_time ON replaced_documents(collection, replaced_at);
)sql";
constexpr char INSERT[] =
    "INSERT INTO replaced_documents(collection, record, document, title, replaced_at)"
    " VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr char SELECT[] =
    "SELECT document, title, replaced_at FROM replaced_documents WHERE record = ?1"
    " ORDER BY replaced_at DESC, version DESC";
constexpr char DELETE_OF_RECORD[] = "DELETE FROM replaced_documents WHERE record = ?1";
constexpr char DELETE_BEFORE[] =
    "DELETE FROM replaced_documents WHERE collection = ?1 AND replaced_at < ?2";
constexpr char ANY_BEFORE[] =
    "SELECT EXISTS(SELECT 1 FROM replaced_documents WHERE collection = ?1 AND replaced_at < ?2)";
constexpr char CHANGES[] = "SELECT changes()";

}  // namespace

void create_replaced_table(SqliteDatabase& database) { database.execute(CREATE_TABLE); }

void write_replaced(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                    const Record& replaced, double replaced_at) {
  if (std::isnan(replaced_at)) throw StoreError("a replaced version's time is NaN");
  auto insert = database.statement(INSERT);
  insert.bind(1, collection);
  insert.bind(2, number);
  insert.bind(3, replaced.document);
  insert.bind(4, title_of(replaced));
  insert.bind(5, replaced_at);
  insert.step();
}

std::vector<ReplacedVersion> read_replaced(SqliteDatabase& database, std::int64_t number) {
  auto select = database.statement(SELECT);
  select.bind(1, number);
  std::vector<ReplacedVersion> versions;
  while (select.step()) {
    versions.push_back({select.column_text(0), select.column_text(1), select.column_double(2)});
  }
  return versions;
}

void delete_replaced(SqliteDatabase& database, std::int64_t number) {
  auto erase = database.statement(DELETE_OF_RECORD);
  erase.bind(1, number);
  erase.step();
}

bool has_replaced_before(SqliteDatabase& database, std::int64_t collection, double before) {
  auto any = database.statement(ANY_BEFORE);
  any.bind(1, collection);
  any.bind(2, before);
  any.step();
  return any.column_int64(0) != 0;
}

std::size_t prune_replaced(SqliteDatabase& database, std::int64_t collection, double before) {
  {
    auto erase = database.statement(DELETE_BEFORE);
    erase.bind(1, collection);
    erase.bind(2, before);
    erase.step();
  }
  auto changes = database.statement(CHANGES);
  changes.step();
  return static_cast<std::size_t>(changes.column_int64(0));
}

}  // namespace ostrivane::vectorstore
