#include "legacy/forgotten_url_file.h"

#include <string>
#include <vector>

#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane {
namespace {

// Earlier versions created the table as they opened the file, so a process killed in between
// may have left a file without it.
constexpr char CREATE_TABLE[] =
    "CREATE TABLE IF NOT EXISTS forgotten_urls(url TEXT PRIMARY KEY, forgotten_at REAL NOT NULL)"
    " WITHOUT ROWID";
constexpr char SELECT_ROWS[] = "SELECT url, forgotten_at FROM forgotten_urls";

std::vector<vectorstore::Tombstone> read_rows(const std::filesystem::path& file) {
  vectorstore::SqliteDatabase database(file);
  database.execute(CREATE_TABLE);
  auto select = database.statement(SELECT_ROWS);
  std::vector<vectorstore::Tombstone> rows;
  while (select.step()) rows.push_back({select.column_text(0), select.column_double(1)});
  return rows;
}

}  // namespace

void move_forgotten_url_file(const std::filesystem::path& directory,
                             vectorstore::Collection& collection) {
  const std::filesystem::path file = directory / FORGOTTEN_URL_FILE;
  if (!std::filesystem::exists(file)) return;
  collection.add_tombstones(read_rows(file));
  // Closing its connection moved the log into the file, so the file alone holds every row: with
  // the log and shared-memory file gone first, a kill at any point leaves the file whole or gone.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::filesystem::remove(directory / (std::string(FORGOTTEN_URL_FILE) + suffix));
  }
}

}  // namespace ostrivane
