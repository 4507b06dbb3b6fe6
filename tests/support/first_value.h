// One value read from a store's database through a connection of its own, for the tests and
// benchmarks that look inside it. Needs SQLite.

#ifndef OSTRIVANE_SUPPORT_FIRST_VALUE_H_
#define OSTRIVANE_SUPPORT_FIRST_VALUE_H_

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace ostrivane::testing {

// Runs `sql` on the database file at `path` and returns the first column of its first row as
// text, empty when there is none. Throws std::runtime_error with SQLite's message when the
// database cannot be opened or the statement fails.
inline std::string run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  std::string first;
  std::string failure;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
    first = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    failure = sql + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (!failure.empty()) throw std::runtime_error(failure);
  return first;
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_FIRST_VALUE_H_
