// The URLs of deleted conversations, kept so that importing an old export again does not bring a
// deleted conversation back.
#ifndef OSTRIVANE_FORGOTTEN_URLS_H_
#define OSTRIVANE_FORGOTTEN_URLS_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ostrivane {

namespace vectorstore {
class SqliteDatabase;
}

// One small SQLite database beside the vector store's, holding one row per forgotten URL: the URL
// and when it was forgotten. Every call is durable when it returns. Not thread-safe: MemoryDB
// calls it under its lock. Throws vectorstore::StoreError when the database fails.
class ForgottenUrls {
 public:
  // Opens or creates "forgotten_urls.sqlite3" in `directory`, which must exist.
  explicit ForgottenUrls(const std::filesystem::path& directory);
  ~ForgottenUrls();
  ForgottenUrls(const ForgottenUrls&) = delete;
  ForgottenUrls& operator=(const ForgottenUrls&) = delete;

  // Records that `url` was deleted at `when` (seconds since the Unix epoch); a later time
  // replaces an earlier one. O(log N).
  void forget(const std::string& url, double when);

  // When `url` was forgotten, or nothing. O(log N).
  std::optional<double> forgotten_at(const std::string& url);

  // Drops the record of `url`, once the conversation is stored again. O(log N).
  void remember(const std::string& url);

 private:
  std::unique_ptr<vectorstore::SqliteDatabase> database_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_FORGOTTEN_URLS_H_
