// SQL run on a store's database through a connection of its own, for the tests and benchmarks
// that look inside it or change it. Needs SQLite.

#ifndef OSTRIVANE_SUPPORT_FIRST_VALUE_H_
#define OSTRIVANE_SUPPORT_FIRST_VALUE_H_

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace ostrivane::testing {

// Runs the statements of `sql`, one after the other, on the database file at `path` and returns
// the first column of the first row any of them gives, as text; empty when none gives one.
// Throws std::runtime_error with SQLite's message when the database cannot be opened or a
// statement fails (those before it stay done).
inline std::string run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string first;
  bool found = false;
  std::string failure;
  int rc = sqlite3_open(path.c_str(), &db);
  const char* next = sql.c_str();
  while (rc == SQLITE_OK && *next != '\0') {
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, next, -1, &statement, &next);
    if (rc != SQLITE_OK || statement == nullptr) break;  // a failure, or only blanks were left
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!found && sqlite3_column_text(statement, 0) != nullptr) {
        first = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      found = true;
    }
    sqlite3_finalize(statement);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) failure = sql + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_close(db);
  if (!failure.empty()) throw std::runtime_error(failure);
  return first;
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_FIRST_VALUE_H_
