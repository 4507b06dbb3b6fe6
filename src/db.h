// MemoryDB: the stored conversations, over the "chat_history" collection of the vector store.
#ifndef OSTRIVANE_DB_H_
#define OSTRIVANE_DB_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "console.h"
#include "vectorstore/vector_store.h"

namespace ostrivane {

class EmbeddingModel;

// One stored conversation as search and get_recents return it. Each field comes from the record
// (content from its document, the rest from its metadata); a metadata key that is missing gives
// the default noted, a present one is taken as it is, empty text included. A number stored
// under a text key reads as its shortest decimal text, and text stored under "timestamp" as 0.
struct ChatResult {
  std::string content;
  std::string platform;   // default "unknown"
  std::string title;      // default: the "platform" metadata, else "unknown"
  double timestamp = 0;   // seconds since the Unix epoch; default 0
  std::string url;        // default empty
  std::string summary;    // default empty
  std::optional<double> distance;  // cosine distance from the query; absent in recents
};

// The store directory: "chroma_db" in the working directory when the environment variable
// REPL_ID is set and non-empty, otherwise in "~/Library/Application Support/Parvell", "~" being
// $HOME when set (even when empty), else the account's home directory. In the second case the
// per-user folder is created with its missing parents when nothing exists at its path; a failure
// to create it is ignored. Throws std::filesystem::filesystem_error when the working directory
// cannot be read.
std::filesystem::path choose_store_directory();

// The conversations of the service. Each conversation is one record of the collection
// "chat_history" (created with "hnsw:space" = "cosine"): a random version-4 UUID as id, the
// conversation text as document, and metadata "platform", "timestamp", "title", then "url" and
// "summary" only when non-empty.
//
// Thread-safe: every read and write of the collection runs under one lock, and add_chat holds it
// from its lookup by URL through its write, so concurrent calls with one new URL make one record.
// Embedding the client's text (a conversation's windows, a query) runs before the lock is taken.
// MemoryDB catches nothing: every vectorstore::StoreError reaches the caller unchanged.
// Conversations migrated between two progress lines, and the fewest left that get any.
inline constexpr std::size_t MIGRATION_REPORT_RECORDS = 100;

class MemoryDB {
 public:
  // Chooses the store directory (choose_store_directory), prints
  // "DEBUG: Using DB Path: <directory>" on `console`, opens the store there with `model` and gets
  // or creates the collection. `model` must not be null; `console` must outlive this object.
  // Throws vectorstore::StoreError when the store or collection cannot be opened or created, and
  // std::filesystem::filesystem_error as choose_store_directory does.
  explicit MemoryDB(std::shared_ptr<const EmbeddingModel> model,
                    Console& console = Console::standard());

  MemoryDB(const MemoryDB&) = delete;
  MemoryDB& operator=(const MemoryDB&) = delete;

  // Stores a conversation and returns its chat id. With a non-empty `url` already carried by a
  // record (compared byte for byte), prints "DEBUG: Found existing chat for URL <url>, updating
  // ID <id>" and updates that record in place, keeping its id; otherwise adds a record with a
  // new id. The timestamp is the wall clock at the call; an absent or empty title becomes
  // "Chat on <platform>". Embeds the windows of `content` (one per 126 word pieces, at most
  // 1024) before taking the lock: O(windows × embedding + log N).
  std::string add_chat(const std::string& platform, const std::string& content,
                       const std::optional<std::string>& title,
                       const std::optional<std::string>& url,
                       const std::optional<std::string>& summary);

  // The `limit` conversations nearest in meaning to `query`, nearest first as the store ranks
  // them, each with its distance: the smallest cosine distance between the query and any window
  // of the conversation's whole text. Empty for limit <= 0. Embeds the query before taking the
  // lock: O(embedding + W) for W windows stored.
  std::vector<ChatResult> search(const std::string& query, std::int64_t limit = 5);

  // Reads the 2 × `limit` most recently written records (saturating at the 64-bit bound; none
  // for limit <= 0), sorts them by timestamp, newest first and stably, and returns the first
  // `limit` of them. No distances. Reads only those records: O(log N + limit).
  std::vector<ChatResult> get_recents(std::int64_t limit = 5);

  // Embeds again, as windows of their whole text, the conversations stored before conversations
  // were embedded as windows (Collection::migrate), while the other calls go on. When more than
  // MIGRATION_REPORT_RECORDS are left, writes "Embedding stored conversations as windows: <done>
  // of <total> done" on `progress` after every MIGRATION_REPORT_RECORDS of them and after the
  // last. Returns when none is left, or between two conversations once `stop` is requested; the
  // next call goes on from there. Throws vectorstore::StoreError on a database failure.
  void migrate(Console& progress, std::stop_token stop);

  // For testing: the full path of the store directory.
  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  Console& console_;
  const std::filesystem::path db_path_;
  vectorstore::Store client_;
  vectorstore::Collection& collection_;
  std::mutex mutex_;  // held around every call on collection_
};

}  // namespace ostrivane

#endif  // OSTRIVANE_DB_H_
