#include "db.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>
#include <limits>
#include <system_error>
#include <utility>

#include "embedding/document_embedder.h"
#include "legacy/forgotten_url_file.h"
#include "legacy/legacy_names.h"
#include "vectorstore/tables/sha256.h"
#include "vectorstore/upgrade_passes.h"

namespace ostrivane {
namespace {

using vectorstore::Metadata;
using vectorstore::MetadataValue;

constexpr char TIMESTAMP_KEY[] = "timestamp";

const std::filesystem::path& announce(const std::filesystem::path& db_path, Console& console) {
  console.line("DEBUG: Using DB Path: " + db_path.string());
  return db_path;
}

std::string new_chat_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

const MetadataValue* find(const Metadata& metadata, std::string_view key) {
  const auto it = std::find_if(metadata.begin(), metadata.end(),
                               [&](const auto& entry) { return entry.first == key; });
  return it == metadata.end() ? nullptr : &it->second;
}

std::string as_text(const MetadataValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, std::get<double>(value)).ptr;
  return std::string(digits, end);
}

std::string text_or(const Metadata& metadata, std::string_view key, std::string fallback) {
  const MetadataValue* value = find(metadata, key);
  return value ? as_text(*value) : std::move(fallback);
}

ChatResult to_result(vectorstore::Record record) {
  const Metadata& metadata = record.metadata;
  ChatResult result;
  result.id = std::move(record.id);
  result.content = std::move(record.document);
  result.platform = text_or(metadata, "platform", "unknown");
  result.title = text_or(metadata, "title", result.platform);
  if (const MetadataValue* timestamp = find(metadata, TIMESTAMP_KEY)) {
    if (const auto* seconds = std::get_if<double>(timestamp)) result.timestamp = *seconds;
  }
  result.url = text_or(metadata, "url", "");
  result.summary = text_or(metadata, "summary", "");
  return result;
}

// `text` under Unicode simple case folding, one code point for one, so that two names differing
// only in case fold equal; a byte that is not UTF-8 stays as it is.
std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(text.substr(start, i - start));
      continue;
    }
    char folded_bytes[U8_MAX_LENGTH];
    std::int32_t written = 0;
    U8_APPEND_UNSAFE(folded_bytes, written, u_foldCase(c, U_FOLD_CASE_DEFAULT));
    out.append(folded_bytes, written);
  }
  return out;
}

// How store_chat finds the record of a conversation: by its URL, dated by its timestamp, the
// same when it holds the same platform, title and content.
const vectorstore::KeyFields CHAT_FIELDS{"url", TIMESTAMP_KEY, {"platform", "title"}};

using Digest = std::array<std::byte, 32>;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::string hex_of(const Digest& digest) {
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::byte byte : digest) {
    const auto value = std::to_integer<unsigned>(byte);
    hex.push_back(HEX_DIGITS[value >> 4]);
    hex.push_back(HEX_DIGITS[value & 0xF]);
  }
  return hex;
}

Digest digest_of(std::string_view hex) {
  const auto nibble = [&](char c) -> unsigned {
    const char* at = std::find(HEX_DIGITS, HEX_DIGITS + 16, c);
    if (at == HEX_DIGITS + 16) throw std::invalid_argument("a digest is not lower-case hexadecimal");
    return static_cast<unsigned>(at - HEX_DIGITS);
  };
  Digest digest{};
  if (hex.size() != 2 * digest.size()) throw std::invalid_argument("a digest is not 64 digits");
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::byte>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return digest;
}

}  // namespace

std::string url_digest(std::string_view url) { return hex_of(vectorstore::sha256(url)); }

std::filesystem::path choose_store_directory(const Environment& environment) {
  const std::optional<std::string> workspace = environment.variable(WORKSPACE_VARIABLE);
  if (workspace && !workspace->empty()) return environment.working_directory() / STORE_FOLDER;

  const std::optional<std::string> home_variable = environment.variable("HOME");
  std::string home = home_variable ? *home_variable : environment.account_home();
  while (!home.empty() && home.back() == '/') home.pop_back();
  const std::filesystem::path folder = home + "/" + PER_USER_FOLDER;
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) {
    std::filesystem::create_directories(folder, ignored);
  }
  return folder / STORE_FOLDER;
}

MemoryDB::MemoryDB(std::shared_ptr<const EmbeddingModel> model, Console& console,
                   vectorstore::StoreOptions::Check check, const Environment& environment)
    : environment_(environment),
      console_(console),
      db_path_(announce(choose_store_directory(environment), console)),
      client_(db_path_, std::make_shared<const DocumentEmbedder>(std::move(model)),
              vectorstore::StoreOptions{.check = check}),
      collection_(client_.get_or_create_collection(
          CHAT_COLLECTION,
          {{DISTANCE_METADATA_KEY, MetadataValue(std::string(DISTANCE_METADATA_VALUE))}},
          WORDS_AT_OPEN)) {
  // Moving that file writes, and a write waits for the check.
  std::error_code ignored;
  if (std::filesystem::exists(db_path_ / FORGOTTEN_URL_FILE, ignored)) client_.check_soundness();
  move_forgotten_url_file(db_path_, collection_);
}

void MemoryDB::check_store(std::stop_token stop) { client_.check_soundness(stop); }

std::string MemoryDB::add_chat(const std::string& platform, const std::string& content,
                               const std::optional<std::string>& title,
                               const std::optional<std::string>& url,
                               const std::optional<std::string>& summary) {
  return store_chat(platform, content, title, url, summary, std::nullopt).id;
}

StoredChat MemoryDB::store_chat(const std::string& platform, const std::string& content,
                                const std::optional<std::string>& title,
                                const std::optional<std::string>& url,
                                const std::optional<std::string>& summary,
                                std::optional<double> timestamp) {
  return write_chat(platform, content, title, url, summary, timestamp, std::nullopt, console_);
}

StoredChat MemoryDB::store_chat(const std::string& platform, const std::string& content,
                                const std::optional<std::string>& title,
                                const std::optional<std::string>& url,
                                const std::optional<std::string>& summary,
                                std::optional<double> timestamp, const ChatSuccession& succession,
                                Console& console) {
  return write_chat(platform, content, title, url, summary, timestamp, succession, console);
}

StoredChat MemoryDB::write_chat(const std::string& platform, const std::string& content,
                                const std::optional<std::string>& title,
                                const std::optional<std::string>& url,
                                const std::optional<std::string>& summary,
                                std::optional<double> timestamp,
                                const std::optional<ChatSuccession>& succession,
                                Console& console) {
  const double now = wall_clock_seconds();
  const double written_at = timestamp.value_or(now);
  const bool has_url = url && !url->empty();
  const std::string stored_title = title && !title->empty() ? *title : "Chat on " + platform;
  Metadata metadata{
      {"platform", platform},
      {TIMESTAMP_KEY, written_at},
      {"title", stored_title},
  };
  if (has_url) metadata.emplace_back("url", *url);
  if (summary && !summary->empty()) metadata.emplace_back("summary", *summary);
  // The store embeds the conversation only when it writes it, and before its locks, so that
  // importing a backup again takes moments and a large conversation holds up no other call.
  std::optional<vectorstore::Succession> terms;
  if (succession) {
    terms = vectorstore::Succession{succession->made_from, std::nullopt};
    if (succession->keep_replaced) {
      terms->keep_replaced_at = now;
      collection_.prune_replaced(now - REPLACED_RETENTION_SECONDS);
    }
  }
  vectorstore::PutResult put = collection_.put_by_key(
      {new_chat_id(), content, std::move(metadata)}, CHAT_FIELDS, timestamp, terms);
  switch (put.outcome) {
    case vectorstore::PutOutcome::unchanged:
      console.line("DEBUG: The stored copy of " + (has_url ? *url : put.id) + " is unchanged");
      return {std::move(put.id), StoreOutcome::UNCHANGED};
    case vectorstore::PutOutcome::forgotten:
      console.line("DEBUG: Not storing " + *url + ", deleted after this copy");
      return {"", StoreOutcome::FORGOTTEN};
    case vectorstore::PutOutcome::kept:
      console.line("DEBUG: Keeping the newer stored copy of " + *url);
      return {std::move(put.id), StoreOutcome::KEPT};
    case vectorstore::PutOutcome::stale:
      return {std::move(put.id), StoreOutcome::STALE};
    case vectorstore::PutOutcome::updated:
      console.line("DEBUG: Found existing chat for URL " + *url + ", updating ID " + put.id);
      return {std::move(put.id), StoreOutcome::UPDATED};
    case vectorstore::PutOutcome::added:
      break;
  }
  return {std::move(put.id), StoreOutcome::ADDED};
}

std::optional<ChatResult> MemoryDB::chat_by_url(const std::string& url) {
  std::optional<vectorstore::Record> record;
  {
    std::lock_guard lock(mutex_);
    const std::vector<std::string> ids = collection_.ids_where("url", url, 1);
    if (!ids.empty()) record = collection_.get(ids.front());
  }
  if (!record) return std::nullopt;
  return to_result(std::move(*record));
}

std::vector<ReplacedChat> MemoryDB::replaced_chats(const std::string& id) {
  std::vector<vectorstore::ReplacedVersion> versions;
  {
    std::lock_guard lock(mutex_);
    versions = collection_.replaced_versions(id);
  }
  std::vector<ReplacedChat> chats;
  chats.reserve(versions.size());
  for (auto& version : versions) {
    chats.push_back({std::move(version.document), std::move(version.title), version.replaced_at});
  }
  return chats;
}

void MemoryDB::forget_url(const std::string& url) {
  const double now = wall_clock_seconds();
  collection_.add_tombstones({{url, now}});
}

std::vector<ChatDeletion> MemoryDB::list_deletions(const std::optional<std::string>& after,
                                                   std::int64_t limit) {
  std::optional<Digest> from;
  if (after) from = digest_of(*after);
  std::vector<ChatDeletion> deletions;
  for (const auto& tombstone : collection_.tombstone_page(from, limit)) {
    deletions.push_back({hex_of(tombstone.digest), tombstone.time});
  }
  return deletions;
}

std::optional<double> MemoryDB::deleted_at(const std::string& url) {
  return collection_.tombstone_time(url);
}

std::size_t MemoryDB::restore_deletions(const std::vector<ChatDeletion>& deletions) {
  std::vector<vectorstore::DigestTombstone> tombstones;
  std::map<Digest, double> latest;
  for (const ChatDeletion& deletion : deletions) {
    if (!std::isfinite(deletion.deleted_at)) throw std::invalid_argument("a deletion's time is not finite");
    const Digest digest = digest_of(deletion.digest);
    tombstones.push_back({digest, deletion.deleted_at});
    const auto [at, added] = latest.emplace(digest, deletion.deleted_at);
    if (!added) at->second = std::max(at->second, deletion.deleted_at);
  }
  if (tombstones.empty()) return 0;
  std::vector<std::string> urls;
  {
    std::lock_guard lock(mutex_);
    urls = collection_.distinct_texts("url");
  }
  std::size_t removed = 0;
  for (const std::string& url : urls) {
    const auto found = latest.find(vectorstore::sha256(url));
    if (found == latest.end()) continue;
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mutex_);
      ids = collection_.ids_where("url", url, std::numeric_limits<std::int64_t>::max());
    }
    for (const std::string& id : ids) {
      const std::optional<ChatResult> chat = get_chat(id);
      if (!chat || chat->timestamp > found->second) continue;
      // The tombstone goes with the removal, so that no moment leaves the URL unremembered.
      if (collection_.remove(id, vectorstore::Tombstone{url, found->second})) ++removed;
    }
  }
  collection_.add_digest_tombstones(tombstones);
  return removed;
}

std::vector<ChatResult> MemoryDB::search(const std::string& query, std::int64_t limit) {
  if (limit <= 0) return {};
  const std::vector<float> embedding = collection_.embed_query(query);
  std::vector<vectorstore::Neighbour> neighbours;
  {
    std::lock_guard lock(mutex_);
    neighbours = collection_.query_embedded(embedding, limit);
  }
  std::vector<ChatResult> results;
  results.reserve(neighbours.size());
  for (auto& neighbour : neighbours) {
    results.push_back(to_result(
        {std::move(neighbour.id), std::move(neighbour.document), std::move(neighbour.metadata)}));
    results.back().distance = neighbour.distance;
  }
  return results;
}

SearchCandidates MemoryDB::search_candidates(const std::string& query,
                                             const std::string& keywords, std::int64_t depth,
                                             const ChatFilter& filter) {
  if (depth <= 0) return {};
  vectorstore::RecordFilter records;
  if (filter.platforms) records.text = {"platform", *filter.platforms};
  if (filter.from || filter.until) records.number = {TIMESTAMP_KEY, filter.from, filter.until};
  const std::vector<float> embedding = collection_.embed_query(query);
  std::vector<vectorstore::Collection::Match> matches;
  SearchCandidates candidates;
  {
    std::lock_guard lock(mutex_);
    matches = collection_.search(embedding, keywords, depth, records);
    candidates.terms = collection_.term_weights(keywords);
  }
  candidates.found.reserve(matches.size());
  for (auto& [neighbour, words] : matches) {
    ChatResult chat = to_result(
        {std::move(neighbour.id), std::move(neighbour.document), std::move(neighbour.metadata)});
    chat.distance = neighbour.distance;
    candidates.found.push_back({std::move(chat),
                                words && words->best > 0 ? words->score / words->best : 0.0,
                                neighbour.window});
  }
  return candidates;
}

PlatformMatch MemoryDB::match_platforms(const std::vector<std::string>& requested) {
  PlatformMatch match;
  {
    std::lock_guard lock(mutex_);
    match.stored = collection_.distinct_texts("platform");
  }
  std::vector<std::string> stored_folded;
  stored_folded.reserve(match.stored.size());
  for (const std::string& name : match.stored) stored_folded.push_back(folded(name));
  std::vector<bool> taken(match.stored.size(), false);
  for (const std::string& name : requested) {
    const std::string wanted = folded(name);
    bool found = false;
    for (std::size_t i = 0; i < match.stored.size(); ++i) {
      if (stored_folded[i] != wanted) continue;
      found = true;
      if (!taken[i]) match.spellings.push_back(match.stored[i]);
      taken[i] = true;
    }
    if (!found && std::find(match.unknown.begin(), match.unknown.end(), name) == match.unknown.end()) {
      match.unknown.push_back(name);
    }
  }
  return match;
}

search::TextSpan MemoryDB::window_span(const std::string& content, std::size_t window) const {
  const auto spans = collection_.window_spans(content);
  return window < spans.size() ? search::TextSpan{spans[window].begin, spans[window].end}
                               : search::TextSpan{0, 0};
}

ChatPage MemoryDB::list_chats(std::int64_t limit, const std::optional<ChatPosition>& after) {
  if (limit <= 0) return {};
  std::optional<vectorstore::PagePosition> position;
  if (after) position = vectorstore::PagePosition{after->timestamp, after->id};
  std::vector<vectorstore::PageEntry> entries;
  ChatPage page;
  {
    std::lock_guard lock(mutex_);
    // One more than asked tells whether another page follows.
    entries = collection_.page_before(TIMESTAMP_KEY, position,
                                      limit == std::numeric_limits<std::int64_t>::max() ? limit
                                                                                        : limit + 1);
    page.total = collection_.count();
  }
  if (static_cast<std::int64_t>(entries.size()) > limit) {
    entries.resize(static_cast<std::size_t>(limit));
    page.next = ChatPosition{entries.back().value, entries.back().record.id};
  }
  page.chats.reserve(entries.size());
  for (auto& entry : entries) page.chats.push_back(to_result(std::move(entry.record)));
  return page;
}

std::optional<ChatResult> MemoryDB::get_chat(const std::string& id) {
  std::optional<vectorstore::Record> record;
  {
    std::lock_guard lock(mutex_);
    record = collection_.get(id);
  }
  if (!record) return std::nullopt;
  return to_result(std::move(*record));
}

bool MemoryDB::delete_chat(const std::string& id) {
  // The URL is forgotten in the removal's own transaction, so that no moment, crash or failure
  // leaves the conversation deleted and yet importable again from an older copy.
  return collection_.remove_keyed(id, "url", wall_clock_seconds());
}

void MemoryDB::migrate(Console& progress, std::stop_token stop) {
  const auto report = [&](const char* what, std::size_t every = MIGRATION_REPORT_RECORDS) {
    return [&progress, what, every](std::size_t done, std::size_t total) {
      if (total > every && (done % every == 0 || done == total)) {
        progress.line(std::string(what) + std::to_string(done) + " of " + std::to_string(total) +
                      " done");
      }
    };
  };
  collection_.prune_replaced(wall_clock_seconds() - REPLACED_RETENTION_SECONDS);
  // Words and codes first: loading a conversation's words takes microseconds, indexing them or
  // packing its codes milliseconds, embedding it seconds.
  vectorstore::WordLoading(collection_)
      .run(report("Loading the words of stored conversations: ", WORD_LOAD_REPORT_RECORDS), stop);
  vectorstore::WordIndexing(collection_)
      .run(report("Indexing stored conversations for words: "), stop);
  vectorstore::CodePacking(collection_)
      .run(report("Packing stored conversations for search: "), stop);
  vectorstore::WindowEmbedding(collection_)
      .run(report("Embedding stored conversations as windows: "), stop);
}

std::vector<ChatResult> MemoryDB::get_recents(std::int64_t limit) {
  std::vector<vectorstore::Record> records;
  {
    std::lock_guard lock(mutex_);
    records = collection_.fetch_highest("timestamp", limit);
    // Records without a date (written by something other than this class) read as dated 0, so
    // they come last, the most recently written first. Only records.size() records have a date,
    // so the `limit + records.size()` most recently written hold enough of the others.
    if (limit > 0 && records.size() < static_cast<std::uint64_t>(limit)) {
      const auto dated = static_cast<std::int64_t>(records.size());
      constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
      for (auto& record : collection_.fetch(limit > MAX - dated ? MAX : limit + dated)) {
        if (records.size() == static_cast<std::uint64_t>(limit)) break;
        const MetadataValue* timestamp = find(record.metadata, "timestamp");
        if (!timestamp || !std::holds_alternative<double>(*timestamp)) {
          records.push_back(std::move(record));
        }
      }
    }
  }
  std::vector<ChatResult> results;
  results.reserve(records.size());
  for (auto& record : records) {
    results.push_back(to_result(std::move(record)));
  }
  return results;
}

}  // namespace ostrivane
