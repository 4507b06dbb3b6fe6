// MemoryDB: the stored conversations, over the "chat_history" collection of the vector store.
// The vector store's own types stay behind it: its reads return the conversation types of
// conversation.h.
#ifndef OSTRIVANE_DB_H_
#define OSTRIVANE_DB_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/conversation.h"
#include "base/chat_position.h"
#include "base/console.h"
#include "base/environment.h"
#include "search/passage.h"
#include "vectorstore/vector_store.h"

namespace ostrivane {

class EmbeddingModel;

// One page of the list of conversations.
struct ChatPage {
  std::vector<ChatResult> chats;      // newest first; no distances
  std::size_t total = 0;              // conversations stored in all
  std::optional<ChatPosition> next;   // where the next page starts; absent after the last
};

// Which conversations a search may find: those of one of `platforms`, stored names compared byte
// for byte (MemoryDB::match_platforms finds them for names in any case; an empty list lets none
// through), when given; dated from `from` until `until` (seconds since the Unix epoch, both
// inclusive) when given.
struct ChatFilter {
  std::optional<std::vector<std::string>> platforms;
  std::optional<double> from;
  std::optional<double> until;
};

// The platform names of the stored conversations, and what they make of the names a search
// asks for (MemoryDB::match_platforms).
// A conversation found by MemoryDB::search_candidates: `chat` with the distance of its nearest
// window, `coverage` the share of the words' weight that it matches, in [0, 1], and `window`
// the index of that nearest window (see MemoryDB::window_span).
struct SearchCandidate {
  ChatResult chat;
  double coverage;
  std::size_t window;
};

struct SearchCandidates {
  std::vector<vectorstore::WeightedTerm> terms;  // the query's terms, as the store weighs them
  std::vector<SearchCandidate> found;
};

struct PlatformMatch {
  std::vector<std::string> spellings;  // the stored names some name asked for matches
  std::vector<std::string> unknown;    // the names asked for that match none, as asked, each once
  std::vector<std::string> stored;     // every stored name, in byte order
};

// The digest a deletion of the conversation at `url` is remembered by (ChatDeletion::digest).
// Thread-safe; O(size of `url`).
std::string url_digest(std::string_view url);

// What store_chat made of a conversation.
enum class StoreOutcome {
  ADDED,      // a new record
  UPDATED,    // the record of its URL, replaced
  KEPT,       // the record of its URL is newer and was left as it was
  UNCHANGED,  // the record of its URL holds the same platform, title and content: nothing written
  FORGOTTEN,  // its URL was deleted after the conversation's timestamp: nothing stored
  MERGED,     // its turns and the stored ones, merged (routes/turn_merge.h); never store_chat's
  STALE,      // the record of its URL is no longer the one the copy was made from: nothing written
};

// What store_chat's conversation was made from: a merge with the stored conversation of its URL.
struct ChatSuccession {
  // The stored content of its URL when the conversation was made, or none when none was stored:
  // store_chat writes only while it is still so (STALE otherwise).
  std::optional<std::string> made_from;
  // Whether the content replaced stays recoverable (MemoryDB::replaced_chats) for
  // REPLACED_RETENTION_SECONDS.
  bool keep_replaced = false;
};

// A stored conversation's content as it was before an update replaced it.
struct ReplacedChat {
  std::string content;
  std::string title;
  double replaced_at;  // seconds since the Unix epoch

  bool operator==(const ReplacedChat&) const = default;
};

// How long a replaced content stays recoverable: five weeks, as long as the oldest of the backups
// (the last seven daily and four weekly) can still hold the conversation as it was.
inline constexpr double REPLACED_RETENTION_SECONDS = 35 * 24 * 3600;

// What became of a conversation handed to store_chat.
struct StoredChat {
  std::string id;  // the chat id; empty for FORGOTTEN
  StoreOutcome outcome = StoreOutcome::ADDED;
};

// The store directory, as `environment` tells: "chroma_db" in the working directory when the
// environment variable REPL_ID is set and non-empty, otherwise in
// "~/Library/Application Support/Parvell", "~" being $HOME when set (even when empty), else the
// account's home directory (legacy_names.h). In the second case the per-user folder is created
// with its missing parents when nothing exists at its path; a failure to create it is ignored.
// Throws std::filesystem::filesystem_error when the working directory cannot be read.
std::filesystem::path choose_store_directory(const Environment& environment);

// The conversations of the service. Each conversation is one record of the collection
// "chat_history" (created with "hnsw:space" = "cosine"): a random version-4 UUID as id, the
// conversation text as document, and metadata "platform", "timestamp", "title", then "url" and
// "summary" only when non-empty.
//
// Thread-safe: every read of the collection runs under one lock; each write is one call of the
// store, whose lookup by URL and write run under the store's write lock
// (vectorstore::Collection::put_by_key), so concurrent calls with one new URL make one record.
// Embedding the client's text (a conversation's windows, a query) runs before any lock is taken.
// MemoryDB catches nothing: every vectorstore::StoreError reaches the caller unchanged.
// Conversations migrated between two progress lines, and the fewest left that get any.
inline constexpr std::size_t MIGRATION_REPORT_RECORDS = 100;

// Conversations whose words the store puts in memory before the service answers, the most
// recent first, so that a large store answers soon after start-up (docs/benchmarks.md);
// migrate() loads the others.
inline constexpr std::size_t WORDS_AT_OPEN = 10000;

// Conversations whose words are loaded between two progress lines: loading is fast, so a line
// every hundred would flood the console.
inline constexpr std::size_t WORD_LOAD_REPORT_RECORDS = 10000;

class MemoryDB {
 public:
  // Chooses the store directory (choose_store_directory with `environment`), prints
  // "DEBUG: Using DB Path: <directory>" on `console`, opens the store there with `model`, gets
  // or creates the collection and moves into it the URLs that an earlier version forgot in a
  // file of their own (move_forgotten_url_file). `model` must not be null; `console` must
  // outlive this object. Throws vectorstore::StoreError when the store or collection cannot be
  // opened or created or that file cannot be read, and std::filesystem::filesystem_error as
  // choose_store_directory does or when that file cannot be deleted. `check` says when the
  // store's quick check of its whole database runs (vectorstore::Store): with later, the
  // writes wait until check_store() has found it sound (that file, when there, is moved after a
  // check of its own). The conversations are dated by the clock of `environment`, which must
  // outlive this object.
  explicit MemoryDB(std::shared_ptr<const EmbeddingModel> model,
                    Console& console = Console::standard(),
                    vectorstore::StoreOptions::Check check = vectorstore::StoreOptions::Check::on_open,
                    const Environment& environment = Environment::system());

  MemoryDB(const MemoryDB&) = delete;
  MemoryDB& operator=(const MemoryDB&) = delete;

  // Stores a conversation and returns its chat id: store_chat without a timestamp.
  std::string add_chat(const std::string& platform, const std::string& content,
                       const std::optional<std::string>& title,
                       const std::optional<std::string>& url,
                       const std::optional<std::string>& summary);

  // Stores a conversation dated `timestamp` (seconds since the Unix epoch; the wall clock when
  // absent, as for a capture). With a non-empty `url` already carried by a record (compared byte
  // for byte), prints "DEBUG: Found existing chat for URL <url>, updating ID <id>" and updates
  // that record in place, keeping its id; otherwise adds a record with a new id. An absent or
  // empty title becomes "Chat on <platform>". When `timestamp` is given and the record of `url`
  // holds the same platform, title (after that default) and content, whatever its date, nothing
  // is written or embedded (UNCHANGED, printing "DEBUG: The stored copy of <url> is unchanged");
  // so too without a URL, for a record without one, dated `timestamp` to the fraction, holding
  // the same (printing its id in place of the URL).
  // Two rules keep an old copy from undoing later history, both only when `timestamp` is given:
  // a timestamp older than the stored record's leaves the record as it is (KEPT, printing
  // "DEBUG: Keeping the newer stored copy of <url>"), and a timestamp no later than the time its
  // URL was forgotten (forget_url) stores nothing (FORGOTTEN, printing "DEBUG: Not storing
  // <url>, deleted after this copy"). A
  // conversation stored again under a forgotten URL makes the URL remembered again, in the
  // same transaction. One call of the store (vectorstore::Collection::put_by_key), which embeds
  // the windows of `content` (about one per 60 word pieces, at most 1,024) only when it writes,
  // before taking its locks, so that a long conversation holds up no other call:
  // O(windows × embedding + log N).
  StoredChat store_chat(const std::string& platform, const std::string& content,
                        const std::optional<std::string>& title,
                        const std::optional<std::string>& url,
                        const std::optional<std::string>& summary,
                        std::optional<double> timestamp);

  // As store_chat above, printing its lines on `console` rather than this object's, on the terms
  // of `succession` (ChatSuccession; read with the write, after the rules above). When it keeps
  // the content replaced, it first deletes those replaced more than REPLACED_RETENTION_SECONDS
  // ago. Thread-safe.
  StoredChat store_chat(const std::string& platform, const std::string& content,
                        const std::optional<std::string>& title,
                        const std::optional<std::string>& url,
                        const std::optional<std::string>& summary,
                        std::optional<double> timestamp, const ChatSuccession& succession,
                        Console& console);

  // The conversation stored with this URL (compared byte for byte; the first stored of them),
  // or nothing. O(log N).
  std::optional<ChatResult> chat_by_url(const std::string& url);

  // The contents that updates replaced of the conversation with this id and are kept still, the
  // most recently replaced first; none for an unknown id. O(log N + their size).
  std::vector<ReplacedChat> replaced_chats(const std::string& id);

  // Records that the conversation at `url` was deleted now, so that store_chat refuses copies
  // dated before this moment: a tombstone of the collection keyed by the URL, which keeps only
  // its SHA-256 digest. Durable when it returns. O(log N).
  void forget_url(const std::string& url);

  // At most `limit` of the deleted conversations' URLs remembered by forget_url and
  // delete_chat, in the order of their digests, starting just after the digest `after` (64
  // lower-case hexadecimal digits) when given: pages taken one after another read them all, the
  // store's lock held for one page at a time. Empty for limit <= 0. O(log T + limit). Throws
  // std::invalid_argument when `after` is not such a digest.
  std::vector<ChatDeletion> list_deletions(const std::optional<std::string>& after,
                                           std::int64_t limit);

  // When the conversation at `url` was last deleted (forget_url, delete_chat,
  // restore_deletions), or nothing when it never was or was stored again since. O(log T).
  std::optional<double> deleted_at(const std::string& url);

  // Remembers the deletions (copies of list_deletions' answers, as a backup carries them), so
  // that store_chat refuses copies of those URLs dated no later than their times, and deletes
  // each stored conversation whose URL has one of those digests and whose timestamp is no later
  // than its time; returns how many it deleted. A digest remembered already keeps the later
  // time. Hashes every stored URL: O(V + D log T) for V distinct URLs and D deletions, plus each
  // removal's cost (delete_chat). Throws std::invalid_argument, changing nothing, when a digest
  // is not 64 lower-case hexadecimal digits or a time is not finite.
  std::size_t restore_deletions(const std::vector<ChatDeletion>& deletions);

  // The `limit` conversations nearest in meaning to `query`, nearest first as the store ranks
  // them, each with its distance: the smallest cosine distance between the query and any window
  // of the conversation's whole text. Empty for limit <= 0. Embeds the query before taking the
  // lock: O(embedding + W) for W windows stored.
  std::vector<ChatResult> search(const std::string& query, std::int64_t limit = 5);

  // The conversations among the `depth` nearest in meaning to `query` and the `depth` that best
  // match the words of `keywords` (see vectorstore::Collection::search), among those `filter`
  // lets through, each once, with the query terms of `keywords` and their weights. Empty for
  // depth <= 0. Embeds the query before taking the lock. O(embedding + W + postings of the
  // words), W being the windows stored.
  SearchCandidates search_candidates(const std::string& query, const std::string& keywords,
                                     std::int64_t depth, const ChatFilter& filter);

  // Matches each name of `requested` with the platform names stored (each conversation's
  // "platform") that equal it under Unicode simple case folding, so that "chatgpt" finds the
  // conversations of "ChatGPT" and "üNÏCODE" those of "Ünïcode"; the names keep their accents.
  // Reads the stored names through the store's metadata index: O(V log N + R·V) for V names
  // stored and R asked for. Throws what the store throws.
  PlatformMatch match_platforms(const std::vector<std::string>& requested);

  // The code points [begin, end) of the window numbered `window` among those the store cuts
  // `content` into, as search_candidates numbers them; {0, 0} when it has fewer. Thread-safe;
  // O(size of `content`).
  search::TextSpan window_span(const std::string& content, std::size_t window) const;

  // Up to `limit` conversations in the order of their timestamps, newest first, conversations
  // with equal timestamps by id, largest first, starting just after `after` (from the newest
  // when absent), with the total count and the position after the last one when more follow.
  // Pages taken one after another neither repeat nor skip a conversation while others are
  // stored or deleted; one updated meanwhile moves to the front. Empty for limit <= 0.
  // O(log N + limit) reads.
  ChatPage list_chats(std::int64_t limit, const std::optional<ChatPosition>& after);

  // The conversation with this id, or nothing when none is stored. O(log N).
  std::optional<ChatResult> get_chat(const std::string& id);

  // Deletes the conversation with this id: its text, metadata, embedding and replaced contents
  // (replaced_chats), and forgets its
  // URL when it had one (as forget_url does), in one durable transaction, after which neither
  // the database file nor its log holds its text or URL. Returns false when none is stored. A
  // later store_chat with its URL and no timestamp, or a newer one, stores a new conversation
  // with a new id; an older copy is not stored. O(N) for the in-memory windows (see
  // vectorstore::Collection::remove).
  bool delete_chat(const std::string& id);

  // The `limit` records with the latest "timestamp", newest first (equal timestamps: the later
  // added first), whatever order they were written in; records without a numeric "timestamp"
  // read as dated 0 and come last, the most recently written first. None for limit <= 0. No
  // distances. Reads through the metadata index and the index of writing order, at most
  // 2 × `limit` records: O(log N + limit).
  std::vector<ChatResult> get_recents(std::int64_t limit = 5);

  // Runs the store's quick check of its whole database when it has not run yet
  // (vectorstore::Store::check_soundness), the writes waiting meanwhile; returns early, refusing
  // the writes from then on, once `stop` is requested (the service is stopping). Throws
  // vectorstore::StoreError naming the damage when it finds some, every write failing from then
  // on. O(size of the database).
  void check_store(std::stop_token stop);

  // Deletes the contents replaced more than REPLACED_RETENTION_SECONDS ago; then puts in memory
  // the words of the conversations past the WORDS_AT_OPEN most recent
  // (vectorstore::WordLoading), indexes the words of the conversations stored before the keyword
  // index (vectorstore::WordIndexing), writes the codes of those stored before the codes
  // (vectorstore::CodePacking), then embeds again, as windows of their whole text, the
  // conversations stored before conversations were embedded as windows
  // (vectorstore::WindowEmbedding; all in upgrade_passes.h),
  // while the other calls go on, searches by words finding the conversations loaded so far.
  // When more are left for a pass than its step (WORD_LOAD_REPORT_RECORDS for the loading,
  // MIGRATION_REPORT_RECORDS for the others), it writes "Loading the words of stored
  // conversations: <done> of <total> done", "Indexing stored conversations for words: ...",
  // "Packing stored conversations for search: ...", or "Embedding stored conversations as
  // windows: ...", on `progress` after every step and after the last. Returns when none is left,
  // or between two conversations (two batches of loading) once `stop` is requested; the next
  // call goes on from there. Throws vectorstore::StoreError on a database failure.
  void migrate(Console& progress, std::stop_token stop);

  // For testing: the full path of the store directory.
  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  // The clock of environment_, in seconds since the Unix epoch.
  double wall_clock_seconds() const { return environment_.now(); }

  // store_chat, on the terms of `succession` when given.
  StoredChat write_chat(const std::string& platform, const std::string& content,
                        const std::optional<std::string>& title,
                        const std::optional<std::string>& url,
                        const std::optional<std::string>& summary,
                        std::optional<double> timestamp,
                        const std::optional<ChatSuccession>& succession, Console& console);

  const Environment& environment_;
  Console& console_;
  const std::filesystem::path db_path_;
  vectorstore::Store client_;
  vectorstore::Collection& collection_;
  std::mutex mutex_;  // held around every read of collection_; each write is one call of the store
};

}  // namespace ostrivane

#endif  // OSTRIVANE_DB_H_
