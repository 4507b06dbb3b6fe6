#include "vectorstore/tables/store_format.h"

#include <string>

#include "vectorstore/record.h"
#include "vectorstore/tables/code_table.h"
#include "vectorstore/tables/keyword_table.h"
#include "vectorstore/tables/record_table.h"
#include "vectorstore/tables/replaced_table.h"
#include "vectorstore/tables/tombstone_table.h"

namespace ostrivane::vectorstore {
namespace {

constexpr char READ_FORMAT_VERSION[] = "PRAGMA user_version";

// steps[v] brings a database of version v to version v + 1. A step makes its
// tables as its own version has them, never as a later one does, so that
// every later step finds what it changes.
using Step = void (*)(SqliteDatabase&);

constexpr Step STEPS[FORMAT_VERSION] = {
    create_record_tables,
    // Version 1 cut documents into windows of another plan; its records are
    // embedded again, as those of version 0 are.
    unmark_windowed,
    create_tombstone_table,
    create_keyword_tables,
    create_code_table,
    create_replaced_table,
};

}  // namespace

std::int64_t format_version(SqliteDatabase& database) {
  auto version = database.statement(READ_FORMAT_VERSION);
  version.step();
  return version.column_int64(0);
}

void upgrade_format(SqliteDatabase& database) {
  const std::int64_t found = format_version(database);
  if (found > FORMAT_VERSION) {
    throw StoreError("the database has format version " + std::to_string(found) +
                     ", newer than this program's " + std::to_string(FORMAT_VERSION));
  }
  if (found < 0) {
    throw StoreError("the database has format version " + std::to_string(found) +
                     ", which no version of this program writes");
  }
  for (std::int64_t version = found; version < FORMAT_VERSION; ++version) {
    Transaction transaction(database);
    STEPS[version](database);
    const std::string set_version = "PRAGMA user_version = " + std::to_string(version + 1);
    database.execute(set_version.c_str());
    transaction.commit();
  }
}

}  // namespace ostrivane::vectorstore
