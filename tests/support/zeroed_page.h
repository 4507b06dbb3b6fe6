// Damage to a closed store's database, for the tests that check it is found. Needs SQLite.

#ifndef OSTRIVANE_SUPPORT_ZEROED_PAGE_H_
#define OSTRIVANE_SUPPORT_ZEROED_PAGE_H_

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ostrivane::testing {

// Overwrites with zeros the root page of the table or index `name` in the
// database file `database`, which no connection may have open (its
// write-ahead log checkpointed into it). Throws std::runtime_error when the
// database cannot be read or has no such table or index.
inline void zero_root_page(const std::filesystem::path& database, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
                         "FROM sqlite_schema WHERE name = ?",
                         -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(query, 1, name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW) {
    page = sqlite3_column_int64(query, 0);
    page_size = sqlite3_column_int64(query, 1);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  if (page < 2 || page_size <= 0) {
    throw std::runtime_error("no root page of " + name + " in " + database.string());
  }
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>((page - 1) * page_size));
  file.write(std::string(static_cast<std::size_t>(page_size), '\0').data(), page_size);
  if (!file) throw std::runtime_error("cannot write " + database.string());
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_ZEROED_PAGE_H_
