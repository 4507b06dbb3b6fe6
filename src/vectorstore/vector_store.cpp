#include "vectorstore/vector_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "embedding/embedder.h"
#include "vectorstore/index/embedding_index.h"
#include "vectorstore/index/keyword_index.h"
#include "vectorstore/index/nearest_rows.h"
#include "vectorstore/index/word_counts.h"
#include "vectorstore/index_loading.h"
#include "vectorstore/store_lock.h"
#include "vectorstore/tables/code_table.h"
#include "vectorstore/tables/keyword_table.h"
#include "vectorstore/tables/record_filter.h"
#include "vectorstore/tables/record_table.h"
#include "vectorstore/tables/replaced_table.h"
#include "vectorstore/tables/sqlite_database.h"
#include "vectorstore/tables/store_format.h"
#include "vectorstore/tables/tombstone_table.h"
#include "vectorstore/write_gate.h"

namespace ostrivane::vectorstore {
namespace {

constexpr char DATABASE_FILE[] = "store.sqlite3";

// A NaN or infinity would break the ordering that the search relies on.
bool is_finite(std::span<const float> embedding) {
  return std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); });
}

// The index entries of each record's windows, and their number in all.
std::pair<std::vector<EmbeddingIndex::Entry>, std::size_t> to_entries(
    const std::vector<std::vector<float>>& embeddings, std::size_t dimension) {
  std::vector<EmbeddingIndex::Entry> entries;
  entries.reserve(embeddings.size());
  std::size_t windows = 0;
  for (const auto& record : embeddings) {
    entries.push_back(EmbeddingIndex::Entry::of(record, dimension));
    windows += entries.back().codes.windows();
  }
  return {std::move(entries), windows};
}

}  // namespace

Collection::Collection(SqliteDatabase& database, std::mutex& database_mutex,
                       const WriteGate& gate, std::shared_ptr<const Embedder> embedder,
                       std::int64_t number,
                       Metadata metadata, std::unique_ptr<EmbeddingIndex> index,
                       std::unique_ptr<KeywordIndex> keywords,
                       std::optional<std::int64_t> words_below)
    : database_(database),
      database_mutex_(database_mutex),
      gate_(gate),
      embedder_(std::move(embedder)),
      dimension_(embedder_->dimension()),
      number_(number),
      metadata_(std::move(metadata)),
      index_(std::move(index)),
      keywords_(std::move(keywords)),
      words_below_(words_below) {}

Collection::~Collection() = default;

// glibc's rwlock lets new readers in while a writer waits, so overlapping
// queries could hold a write off for as long as they keep coming. Readers and
// writers first pass through write_turn_, which a writer keeps until it holds
// the rows: readers that come after a waiting writer wait behind it.
std::shared_lock<std::shared_mutex> Collection::lock_rows_to_read() const {
  std::lock_guard turn(write_turn_);
  return std::shared_lock(rows_mutex_);
}

std::unique_lock<std::shared_mutex> Collection::lock_rows_to_write() {
  std::lock_guard turn(write_turn_);
  return std::unique_lock(rows_mutex_);
}

namespace {

std::vector<RecordWords> words_of_each(const std::vector<Record>& records) {
  std::vector<RecordWords> words;
  words.reserve(records.size());
  for (const auto& record : records) words.push_back(words_of(record));
  return words;
}

// The rows of a new record, in the caller's transaction; returns its number.
std::int64_t insert_rows(SqliteDatabase& database, std::int64_t collection, const Record& record,
                         std::span<const float> embedding, const WindowCodes& codes,
                         const RecordWords& words) {
  const std::int64_t number = insert_record(database, collection, record, embedding);
  write_codes(database, collection, number, codes.bytes());
  write_record_words(database, collection, number, words);
  return number;
}

// The rows of a record replaced by `record`, in the caller's transaction;
// returns its number and the words it held, when they were indexed.
std::pair<std::int64_t, std::optional<RecordWords>> replace_rows(
    SqliteDatabase& database, std::int64_t collection, const Record& record,
    std::span<const float> embedding, const WindowCodes& codes, const RecordWords& words) {
  const std::int64_t number = update_record(database, collection, record, embedding);
  write_codes(database, collection, number, codes.bytes());
  std::optional<RecordWords> old_words = delete_record_words(database, number);
  write_record_words(database, collection, number, words);
  return {number, std::move(old_words)};
}

// The first value under `key`, or null when there is none.
const MetadataValue* first_value(const Metadata& metadata, std::string_view key) {
  const auto found = std::find_if(metadata.begin(), metadata.end(),
                                  [&](const auto& pair) { return pair.first == key; });
  return found == metadata.end() ? nullptr : &found->second;
}

// The first value under `key` when it is text, or null.
const std::string* first_text(const Metadata& metadata, std::string_view key) {
  const MetadataValue* value = first_value(metadata, key);
  return value ? std::get_if<std::string>(value) : nullptr;
}

// A record's key (KeyFields::key): its first text under `field`, when not empty.
std::optional<std::string> key_of(const Metadata& metadata, std::string_view field) {
  const std::string* key = first_text(metadata, field);
  if (!key || key->empty()) return std::nullopt;
  return *key;
}

// Whether `stored` holds the copy `record`: the same document and the same
// text under each compared field.
bool same_copy(const Record& stored, const Record& record, const KeyFields& fields) {
  if (stored.document != record.document) return false;
  return std::all_of(fields.compared.begin(), fields.compared.end(), [&](const std::string& field) {
    const std::string* old_text = first_text(stored.metadata, field);
    const std::string* new_text = first_text(record.metadata, field);
    return old_text && new_text && *old_text == *new_text;
  });
}

// Records without a key dated to the same instant that put_by_key() compares
// with one: a handful at most in any real collection.
constexpr std::int64_t SAME_DATE_CANDIDATES = 16;

// The id of a record of `collection` holding the copy `record` already
// (put_by_key()'s rule "unchanged").
std::optional<std::string> unchanged_copy(SqliteDatabase& database, std::int64_t collection,
                                          const Record& record, const KeyFields& fields,
                                          const std::optional<std::string>& key, double date) {
  const auto ids = key ? select_ids_where(database, collection, fields.key, *key, 1)
                       : select_ids_where(database, collection, fields.date, date,
                                          SAME_DATE_CANDIDATES);
  for (const std::string& id : ids) {
    const std::optional<Record> stored = read_record_by_id(database, collection, id);
    if (stored && (key || !first_value(stored->metadata, fields.key)) &&
        same_copy(*stored, record, fields)) {
      return id;
    }
  }
  return std::nullopt;
}

// What the database says of a key for put_by_key(): the record carrying it,
// whether it has a tombstone, and the rule "forgotten" or "kept" that keeps a
// copy dated `date` out.
struct KeyState {
  std::optional<std::string> existing;  // the id of the record carrying the key
  bool tombstoned = false;
  std::optional<PutOutcome> refusal;
};

KeyState key_state(SqliteDatabase& database, std::int64_t collection, const std::string& key,
                   const KeyFields& fields, std::optional<double> date) {
  KeyState state;
  const std::optional<double> forgotten_at = read_tombstone(database, collection, key);
  state.tombstoned = forgotten_at.has_value();
  if (date && forgotten_at && *date <= *forgotten_at) {
    state.refusal = PutOutcome::forgotten;
    return state;
  }
  const auto ids = select_ids_where(database, collection, fields.key, key, 1);
  if (ids.empty()) return state;
  state.existing = ids.front();
  if (date) {
    const std::optional<Record> stored = read_record_by_id(database, collection, ids.front());
    const MetadataValue* stored_at = stored ? first_value(stored->metadata, fields.date) : nullptr;
    const double* seconds = stored_at ? std::get_if<double>(stored_at) : nullptr;
    if (seconds && *date < *seconds) state.refusal = PutOutcome::kept;
  }
  return state;
}

}  // namespace

std::vector<std::vector<float>> Collection::embed_documents(
    const std::vector<Record>& records) const {
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(records.size());
  for (const auto& record : records) embeddings.push_back(embed_record(record));
  return embeddings;
}

std::vector<float> Collection::embed_record(const Record& record) const {
  return embedder_->embed_document(record.document, title_of(record));
}

std::vector<float> Collection::embed_document(std::string_view document) const {
  return embedder_->embed_document(document, {});
}

std::vector<float> Collection::embed_query(std::string_view text) const {
  return embedder_->embed_query(text);
}

void Collection::check_embeddings(const std::vector<Record>& records,
                                  const std::vector<std::vector<float>>& embeddings) const {
  if (embeddings.size() != records.size()) {
    throw StoreError(std::to_string(records.size()) + " records but " +
                     std::to_string(embeddings.size()) + " embeddings");
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (embeddings[i].empty() || embeddings[i].size() % dimension_ != 0) {
      throw StoreError("embedding of \"" + records[i].id + "\" has " +
                       std::to_string(embeddings[i].size()) + " floats, not a multiple of " +
                       std::to_string(dimension_));
    }
    if (!is_finite(embeddings[i])) {
      throw StoreError("embedding of \"" + records[i].id + "\" is not finite");
    }
  }
}

void Collection::add(const std::vector<Record>& records) {
  add_embedded(records, embed_documents(records));
}

void Collection::add_embedded(const std::vector<Record>& records,
                              const std::vector<std::vector<float>>& embeddings,
                              std::span<const std::string> cleared_tombstones) {
  check_embeddings(records, embeddings);
  auto [entries, windows] = to_entries(embeddings, dimension_);
  const std::vector<RecordWords> words = words_of_each(records);
  gate_.pass();  // before any lock: reads go on while a write waits
  auto rows_lock = lock_rows_to_write();
  // Room is made before the commit so that, once the write is durable,
  // keeping the index in step with it cannot fail.
  index_->reserve(records.size(), windows);

  std::vector<std::int64_t> added;
  added.reserve(records.size());
  commit_write(database_, database_mutex_, [&] {
    for (std::size_t i = 0; i < records.size(); ++i) {
      added.push_back(
          insert_rows(database_, number_, records[i], embeddings[i], entries[i].codes, words[i]));
    }
    for (const auto& key : cleared_tombstones) erase_tombstone(database_, number_, key);
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    index_->append(added[i], std::move(entries[i]));
    keywords_->add(added[i], words[i]);
  }
}

void Collection::update(const std::vector<Record>& records) {
  update_embedded(records, embed_documents(records));
}

void Collection::update_embedded(const std::vector<Record>& records,
                                 const std::vector<std::vector<float>>& embeddings,
                                 std::span<const std::string> cleared_tombstones) {
  check_embeddings(records, embeddings);
  auto [entries, windows] = to_entries(embeddings, dimension_);
  const std::vector<RecordWords> words = words_of_each(records);
  gate_.pass();
  auto rows_lock = lock_rows_to_write();
  // The index is changed only once the write is durable; its windows are
  // replaced by ones converted already, in room made before, which cannot
  // fail.
  index_->reserve(0, windows);
  std::vector<std::int64_t> updated;
  updated.reserve(records.size());
  std::vector<std::optional<RecordWords>> old_words;
  commit_write(database_, database_mutex_, [&] {
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto [number, words_before] =
          replace_rows(database_, number_, records[i], embeddings[i], entries[i].codes, words[i]);
      updated.push_back(number);
      old_words.push_back(std::move(words_before));
      if (!index_->contains(updated.back())) {
        throw StoreError("record \"" + records[i].id +
                         "\" was added by another process while the store was open");
      }
    }
    for (const auto& key : cleared_tombstones) erase_tombstone(database_, number_, key);
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    index_->assign(updated[i], std::move(entries[i]));
    if (old_words[i]) keywords_->remove(updated[i], *old_words[i]);
    keywords_->add(updated[i], words[i]);
  }
}

PutResult Collection::put_by_key(const Record& record, const KeyFields& fields,
                                 std::optional<double> date,
                                 const std::optional<Succession>& succession) {
  const std::optional<std::string> key = key_of(record.metadata, fields.key);
  // What is stored already costs no embedding and waits for no check, so
  // that storing a backup again takes moments.
  if (date) {
    std::lock_guard database_lock(database_mutex_);
    if (auto id = unchanged_copy(database_, number_, record, fields, key, *date)) {
      return {PutOutcome::unchanged, std::move(*id)};
    }
  }
  gate_.pass();
  // Nor does a copy that the rules keep out.
  if (date && key) {
    std::lock_guard database_lock(database_mutex_);
    KeyState state = key_state(database_, number_, *key, fields, date);
    if (state.refusal == PutOutcome::forgotten) return {PutOutcome::forgotten, ""};
    if (state.refusal) return {*state.refusal, std::move(*state.existing)};
  }
  return write_by_key(record, embed_record(record), key, fields, date, succession);
}

PutResult Collection::write_by_key(const Record& record, const std::vector<float>& embedding,
                                   const std::optional<std::string>& key, const KeyFields& fields,
                                   std::optional<double> date,
                                   const std::optional<Succession>& succession) {
  check_embeddings({record}, {embedding});
  EmbeddingIndex::Entry entry = EmbeddingIndex::Entry::of(embedding, dimension_);
  const RecordWords words = words_of(record);
  gate_.pass();
  auto rows_lock = lock_rows_to_write();
  // As in add_embedded() and update_embedded(), room first.
  index_->reserve(1, entry.codes.windows());
  std::lock_guard database_lock(database_mutex_);
  Transaction transaction(database_);
  // Read again with the write: another call may have stored the key since.
  KeyState state = key ? key_state(database_, number_, *key, fields, date) : KeyState{};
  if (state.refusal == PutOutcome::forgotten) return {PutOutcome::forgotten, ""};
  if (state.refusal) return {*state.refusal, std::move(*state.existing)};
  std::optional<Record> replaced;
  if (state.existing && succession) replaced = read_record_by_id(database_, number_, *state.existing);
  if (succession && (replaced ? replaced->document : std::optional<std::string>()) != succession->made_from) {
    return {PutOutcome::stale, state.existing.value_or("")};
  }
  Record written = record;
  if (state.existing) written.id = *state.existing;
  std::int64_t number = 0;
  std::optional<RecordWords> old_words;
  if (state.existing) {
    std::tie(number, old_words) =
        replace_rows(database_, number_, written, embedding, entry.codes, words);
    if (!index_->contains(number)) {
      throw StoreError("record \"" + written.id +
                       "\" was added by another process while the store was open");
    }
    if (replaced && succession->keep_replaced_at) {
      write_replaced(database_, number_, number, *replaced, *succession->keep_replaced_at);
    }
  } else {
    number = insert_rows(database_, number_, written, embedding, entry.codes, words);
  }
  if (state.tombstoned) erase_tombstone(database_, number_, *key);
  transaction.commit();
  if (state.existing) {
    index_->assign(number, std::move(entry));
    if (old_words) keywords_->remove(number, *old_words);
  } else {
    index_->append(number, std::move(entry));
  }
  keywords_->add(number, words);
  return {state.existing ? PutOutcome::updated : PutOutcome::added, std::move(written.id)};
}

std::vector<std::string> Collection::ids_where(const std::string& key, const MetadataValue& value,
                                               std::int64_t limit) {
  // SQLite reads a negative LIMIT as none at all.
  if (limit <= 0) return {};
  std::lock_guard database_lock(database_mutex_);
  return select_ids_where(database_, number_, key, value, limit);
}

std::vector<std::string> Collection::distinct_texts(const std::string& key) {
  std::lock_guard database_lock(database_mutex_);
  return select_distinct_texts(database_, number_, key);
}

std::vector<Neighbour> Collection::query(std::string_view text, std::int64_t n,
                                         const RecordFilter& filter) {
  if (n <= 0) return {};
  return query_embedded(embed_query(text), n, filter);
}

void Collection::check_query(std::span<const float> embedding) const {
  if (embedding.size() != dimension_) {
    throw StoreError("query embedding has " + std::to_string(embedding.size()) +
                     " floats, not " + std::to_string(dimension_));
  }
  if (!is_finite(embedding)) {
    throw StoreError("query embedding is not finite");
  }
}

std::vector<Neighbour> Collection::query_embedded(std::span<const float> embedding,
                                                  std::int64_t n, const RecordFilter& filter) {
  check_query(embedding);
  // Held until the winners are read, so that no write of this collection
  // comes between their distances and their documents, nor between the
  // filter's records and the scan.
  auto rows_lock = lock_rows_to_read();
  const auto nearest = nearest_passing(embedding, n, passing_records(filter));
  std::vector<Neighbour> neighbours;
  neighbours.reserve(nearest.size());
  std::lock_guard database_lock(database_mutex_);
  for (const auto& [number, distance, window] : nearest) {
    auto record = read_record(database_, number);
    neighbours.push_back({std::move(record.id), std::move(record.document),
                          std::move(record.metadata), distance, window});
  }
  return neighbours;
}

bool Collection::remove(const std::string& id, const std::optional<Tombstone>& tombstone) {
  return remove_with(id, [&] { return tombstone; });
}

bool Collection::remove_keyed(const std::string& id, const std::string& key_field, double time) {
  return remove_with(id, [&]() -> std::optional<Tombstone> {
    const std::optional<Record> stored = read_record_by_id(database_, number_, id);
    const std::optional<std::string> key =
        stored ? key_of(stored->metadata, key_field) : std::nullopt;
    if (!key) return std::nullopt;
    return Tombstone{*key, time};
  });
}

bool Collection::remove_with(const std::string& id,
                             const std::function<std::optional<Tombstone>()>& tombstone_of) {
  gate_.pass();
  auto rows_lock = lock_rows_to_write();
  std::optional<std::int64_t> number;
  std::optional<RecordWords> words;
  commit_write(database_, database_mutex_, [&] {
    const std::optional<Tombstone> tombstone = tombstone_of();
    number = delete_record(database_, number_, id);
    if (number) words = delete_record_words(database_, *number);
    if (number) delete_codes(database_, *number);
    if (number) delete_replaced(database_, *number);
    if (number && tombstone) write_tombstone(database_, number_, *tombstone);
  });
  if (!number) return false;
  // A record that another process added is in the database but not in the
  // index; erase() passes over it.
  index_->erase(*number);
  if (words) keywords_->remove(*number, *words);
  rows_lock.unlock();
  std::lock_guard database_lock(database_mutex_);
  database_.checkpoint_and_truncate_log();
  return true;
}

std::vector<ReplacedVersion> Collection::replaced_versions(const std::string& id) {
  std::lock_guard database_lock(database_mutex_);
  const std::optional<std::int64_t> number = read_record_number(database_, number_, id);
  return number ? read_replaced(database_, *number) : std::vector<ReplacedVersion>();
}

std::size_t Collection::prune_replaced(double before) {
  // Most calls find nothing to prune, and they need not wait for the check.
  {
    std::lock_guard database_lock(database_mutex_);
    if (!has_replaced_before(database_, number_, before)) return 0;
  }
  gate_.pass();
  std::size_t pruned = 0;
  commit_write(database_, database_mutex_,
               [&] { pruned = vectorstore::prune_replaced(database_, number_, before); });
  return pruned;
}

void Collection::add_tombstones(const std::vector<Tombstone>& tombstones) {
  gate_.pass();
  commit_write(database_, database_mutex_, [&] {
    for (const auto& tombstone : tombstones) write_tombstone(database_, number_, tombstone);
  });
}

void Collection::add_digest_tombstones(const std::vector<DigestTombstone>& tombstones) {
  gate_.pass();
  commit_write(database_, database_mutex_, [&] {
    for (const auto& tombstone : tombstones) write_digest_tombstone(database_, number_, tombstone);
  });
}

std::vector<DigestTombstone> Collection::tombstone_page(
    const std::optional<std::array<std::byte, 32>>& after, std::int64_t limit) {
  std::lock_guard database_lock(database_mutex_);
  return read_tombstone_page(database_, number_, after, limit);
}

std::optional<double> Collection::tombstone_time(std::string_view key) {
  std::lock_guard database_lock(database_mutex_);
  return read_tombstone(database_, number_, key);
}

std::optional<Record> Collection::get(const std::string& id) {
  std::lock_guard database_lock(database_mutex_);
  return read_record_by_id(database_, number_, id);
}

std::vector<PageEntry> Collection::page_before(const std::string& key,
                                               const std::optional<PagePosition>& after,
                                               std::int64_t limit) {
  // SQLite reads a negative LIMIT as none at all.
  if (limit <= 0) return {};
  std::lock_guard database_lock(database_mutex_);
  return read_records_before(database_, number_, key, after, limit);
}

std::vector<KeywordMatch> Collection::keyword_query(
    std::string_view text, std::int64_t n, const std::optional<std::vector<std::int64_t>>& allowed) {
  auto rows_lock = lock_rows_to_read();
  auto matches = keywords_->rank(text, n, allowed, [&](std::int64_t number) {
    std::lock_guard database_lock(database_mutex_);
    return read_record(database_, number);
  });
  std::lock_guard database_lock(database_mutex_);
  for (auto& match : matches) match.id = read_record_id(database_, match.number);
  return matches;
}

std::vector<WeightedTerm> Collection::term_weights(std::string_view text) const {
  auto rows_lock = lock_rows_to_read();
  return keywords_->term_weights(text);
}

std::optional<std::vector<std::int64_t>> Collection::passing_records(
    const RecordFilter& filter) const {
  std::lock_guard database_lock(database_mutex_);
  return filtered_records(database_, number_, filter);
}

std::vector<float> Collection::float_windows(std::int64_t record) const {
  std::lock_guard database_lock(database_mutex_);
  return read_windows(database_, record, dimension_);
}

std::vector<RecordDistance> Collection::nearest_passing(
    std::span<const float> embedding, std::int64_t n,
    const std::optional<std::vector<std::int64_t>>& passing) const {
  return index_->nearest(
      embedding, n, [&](std::int64_t record) { return float_windows(record); },
      passing ? std::optional<std::span<const std::int64_t>>(*passing) : std::nullopt);
}

std::vector<Collection::Match> Collection::search(std::span<const float> embedding,
                                                  std::string_view text, std::int64_t n,
                                                  const RecordFilter& filter) {
  check_query(embedding);
  if (n <= 0) return {};
  // Held until the last record is read, as in query_embedded().
  auto rows_lock = lock_rows_to_read();
  const auto passing = passing_records(filter);
  const auto nearest = nearest_passing(embedding, n, passing);
  auto words = keywords_->rank(text, n, passing, [&](std::int64_t number) {
    std::lock_guard database_lock(database_mutex_);
    return read_record(database_, number);
  });

  std::vector<Match> matches;
  matches.reserve(nearest.size() + words.size());
  std::unordered_map<std::int64_t, std::size_t> place;
  const auto append = [&](std::int64_t number, double distance, std::size_t window) {
    std::lock_guard database_lock(database_mutex_);
    auto record = read_record(database_, number);
    place.emplace(number, matches.size());
    matches.push_back({{std::move(record.id), std::move(record.document),
                        std::move(record.metadata), distance, window},
                       std::nullopt});
  };
  for (const auto& [number, distance, window] : nearest) append(number, distance, window);
  for (auto& match : words) {
    auto found = place.find(match.number);
    if (found == place.end()) {
      // Its distance as the scan's re-ranking computes it, from its float windows.
      const auto best = nearest_rows(float_windows(match.number), embedding, 1).front();
      append(match.number, best.distance, best.row);
      found = place.find(match.number);
    }
    Match& joined = matches[found->second];
    match.id = joined.neighbour.id;
    joined.words = std::move(match);
  }
  return matches;
}

std::vector<PieceSpan> Collection::window_spans(std::string_view document) const {
  return embedder_->window_spans(document);
}

std::vector<Record> Collection::fetch(std::int64_t limit) {
  // SQLite reads a negative LIMIT as none at all.
  if (limit <= 0) return {};
  std::lock_guard database_lock(database_mutex_);
  return read_recent_records(database_, number_, limit);
}

std::vector<Record> Collection::fetch_highest(const std::string& key, std::int64_t limit) {
  // SQLite reads a negative LIMIT as none at all.
  if (limit <= 0) return {};
  std::lock_guard database_lock(database_mutex_);
  return read_records_by_highest(database_, number_, key, limit);
}

std::size_t Collection::count() const {
  auto rows_lock = lock_rows_to_read();
  return index_->records();
}

std::size_t Collection::dimension() const { return dimension_; }

const Metadata& Collection::metadata() const { return metadata_; }

Store::Store(const std::filesystem::path& dir, std::shared_ptr<const Embedder> embedder,
             const StoreOptions& options)
    : embedder_(std::move(embedder)),
      options_(options),
      file_(dir / DATABASE_FILE),
      gate_(std::make_unique<WriteGate>()) {
  if (!embedder_) throw std::invalid_argument("a store needs an embedder");
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw StoreError("creating the directory " + dir.string() + ": " + error.message());
  lock_ = std::make_unique<StoreLock>(dir);
  database_ = std::make_unique<SqliteDatabase>(file_);
  // An upgrade writes, so it waits for the check.
  if (options_.check == StoreOptions::Check::on_open ||
      format_version(*database_) != FORMAT_VERSION) {
    check_soundness();
  }
  upgrade_format(*database_);
}

void Store::check_soundness(std::stop_token stop) {
  std::lock_guard check_lock(check_mutex_);
  if (checked_) return;
  checked_ = true;
  try {
    if (!check_database(file_, stop)) {
      // The store is closing: a write held until now must not wait for ever.
      gate_->close("the store refuses writes: it is closing before its check has ended");
      return;
    }
  } catch (const StoreError& damage) {
    gate_->close(std::string("the store refuses writes: ") + damage.what());
    throw;
  }
  gate_->open();
}

Store::~Store() = default;

Collection& Store::get_or_create_collection(const std::string& name, const Metadata& metadata,
                                            std::size_t words_now) {
  std::lock_guard collections_lock(collections_mutex_);
  if (const auto found = collections_.find(name); found != collections_.end()) {
    return *found->second;
  }
  std::lock_guard database_lock(database_mutex_);
  Transaction transaction(*database_);
  auto row = find_or_create_collection(*database_, name, metadata,
                                       {embedder_->model_name(), embedder_->dimension()});
  transaction.commit();
  auto index =
      load_index(*database_, row.number, embedder_->dimension(), options_.exact_scan_windows);
  auto keywords = std::make_unique<KeywordIndex>();
  std::size_t loaded = 0;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  load_record_words(*database_, row.number, lowest, words_now,
                    [&](std::int64_t number, RecordWords words) {
                      keywords->add(number, words);
                      ++loaded;
                      lowest = number;
                    });
  // Fewer than asked for: none is left.
  std::optional<std::int64_t> words_below;
  if (loaded == words_now) {
    words_below = lowest;
  } else {
    keywords->shrink_to_fit();
  }
  std::unique_ptr<Collection> collection(new Collection(
      *database_, database_mutex_, *gate_, embedder_, row.number, std::move(row.metadata),
      std::move(index), std::move(keywords), words_below));
  return *collections_.emplace(name, std::move(collection)).first->second;
}

}  // namespace ostrivane::vectorstore
