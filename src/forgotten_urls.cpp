#include "forgotten_urls.h"

#include "vectorstore/sqlite_database.h"

namespace ostrivane {
namespace {

constexpr char DATABASE_FILE[] = "forgotten_urls.sqlite3";
constexpr char CREATE_TABLE[] =
    "CREATE TABLE IF NOT EXISTS forgotten_urls(url TEXT PRIMARY KEY, forgotten_at REAL NOT NULL)"
    " WITHOUT ROWID";
constexpr char UPSERT[] =
    "INSERT INTO forgotten_urls(url, forgotten_at) VALUES(?1, ?2) ON CONFLICT(url) DO UPDATE"
    " SET forgotten_at = MAX(forgotten_at, excluded.forgotten_at)";
constexpr char SELECT[] = "SELECT forgotten_at FROM forgotten_urls WHERE url = ?1";
constexpr char DELETE[] = "DELETE FROM forgotten_urls WHERE url = ?1";

}  // namespace

ForgottenUrls::ForgottenUrls(const std::filesystem::path& directory)
    : database_(std::make_unique<vectorstore::SqliteDatabase>(directory / DATABASE_FILE)) {
  database_->execute(CREATE_TABLE);
}

ForgottenUrls::~ForgottenUrls() = default;

void ForgottenUrls::forget(const std::string& url, double when) {
  auto upsert = database_->statement(UPSERT);
  upsert.bind(1, url);
  upsert.bind(2, when);
  upsert.step();
}

std::optional<double> ForgottenUrls::forgotten_at(const std::string& url) {
  auto select = database_->statement(SELECT);
  select.bind(1, url);
  if (!select.step()) return std::nullopt;
  return select.column_double(0);
}

void ForgottenUrls::remember(const std::string& url) {
  auto erase = database_->statement(DELETE);
  erase.bind(1, url);
  erase.step();
}

}  // namespace ostrivane
