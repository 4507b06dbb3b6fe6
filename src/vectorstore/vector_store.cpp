#include "vectorstore/vector_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "embedding/document_embedder.h"
#include "embedding/embedding_model.h"
#include "vectorstore/tables/code_table.h"
#include "vectorstore/index/embedding_index.h"
#include "vectorstore/tables/record_filter.h"
#include "vectorstore/index/keyword_index.h"
#include "vectorstore/index/nearest_rows.h"
#include "vectorstore/tables/keyword_table.h"
#include "vectorstore/tables/record_table.h"
#include "vectorstore/tables/sqlite_database.h"
#include "vectorstore/tables/store_format.h"
#include "vectorstore/store_lock.h"
#include "vectorstore/tables/tombstone_table.h"
#include "vectorstore/write_gate.h"

namespace ostrivane::vectorstore {
namespace {

constexpr char DATABASE_FILE[] = "store.sqlite3";

// A NaN or infinity would break the ordering that the search relies on.
bool is_finite(std::span<const float> embedding) {
  return std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); });
}

// Runs `write` as one transaction, committed when it returns.
template <typename Write>
void commit_write(SqliteDatabase& database, std::mutex& database_mutex, Write write) {
  std::lock_guard database_lock(database_mutex);
  Transaction transaction(database);
  write();
  transaction.commit();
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

// Records read from the database per step of migrate() and index_words().
constexpr std::int64_t MIGRATION_BATCH = 16;

// Records given their codes per transaction by pack_codes(): a few
// milliseconds of reading floats, so that writes wait little for it.
constexpr std::int64_t PACKING_BATCH = 64;

// Runs `step` on the number of each record that select(after) still finds with a number
// above `after`, batch after batch in number order, calling progress(done,
// total) after each; returns when none is left or, between records, when
// `stop` is requested.
template <typename Select, typename Step>
void run_pass(std::size_t total, const Select& select, const Step& step,
              const std::function<void(std::size_t, std::size_t)>& progress,
              std::stop_token stop) {
  std::size_t done = 0;
  std::int64_t after = 0;
  while (!stop.stop_requested()) {
    const auto batch = select(after);
    if (batch.empty()) return;
    for (const std::int64_t number : batch) {
      if (stop.stop_requested()) return;
      after = number;
      step(number);
      progress(++done, total);
    }
  }
}

}  // namespace

Collection::Collection(SqliteDatabase& database, std::mutex& database_mutex,
                       const WriteGate& gate, std::shared_ptr<const DocumentEmbedder> embedder, std::int64_t number,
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
  return embedder_->embed_document(document);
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
      added.push_back(insert_record(database_, number_, records[i], embeddings[i]));
      write_codes(database_, number_, added.back(), entries[i].codes);
      write_record_words(database_, number_, added.back(), words[i]);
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
      updated.push_back(update_record(database_, number_, records[i], embeddings[i]));
      write_codes(database_, number_, updated.back(), entries[i].codes);
      old_words.push_back(delete_record_words(database_, updated.back()));
      write_record_words(database_, number_, updated.back(), words[i]);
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

std::vector<std::string> Collection::ids_where(const std::string& key, const MetadataValue& value,
                                               std::int64_t limit) {
  // SQLite reads a negative LIMIT as none at all.
  if (limit <= 0) return {};
  std::lock_guard database_lock(database_mutex_);
  return select_ids_where(database_, number_, key, value, limit);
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
  gate_.pass();
  auto rows_lock = lock_rows_to_write();
  std::optional<std::int64_t> number;
  std::optional<RecordWords> words;
  commit_write(database_, database_mutex_, [&] {
    number = delete_record(database_, number_, id);
    if (number) words = delete_record_words(database_, *number);
    if (number) delete_codes(database_, *number);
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

void Collection::add_tombstones(const std::vector<Tombstone>& tombstones) {
  gate_.pass();
  commit_write(database_, database_mutex_, [&] {
    for (const auto& tombstone : tombstones) write_tombstone(database_, number_, tombstone);
  });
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

void Collection::migrate(const std::function<void(std::size_t, std::size_t)>& progress,
                         std::stop_token stop) {
  const auto select = [&](std::int64_t after) {
    std::lock_guard database_lock(database_mutex_);
    return select_unwindowed(database_, number_, after, MIGRATION_BATCH);
  };
  const auto step = [&](std::int64_t number) {
    std::optional<Record> record;
    {
      std::lock_guard database_lock(database_mutex_);
      if (record_exists(database_, number)) record = read_record(database_, number);
    }
    if (!record) return;
    // Embedded with no lock held, as add() does; the record is written only
    // if no update gave it the windows of a newer document meanwhile.
    const std::vector<float> windows = embed_record(*record);
    EmbeddingIndex::Entry entry = EmbeddingIndex::Entry::of(windows, dimension_);
    gate_.pass();
    auto rows_lock = lock_rows_to_write();
    index_->reserve(0, entry.codes.windows());
    bool written = false;
    commit_write(database_, database_mutex_, [&] {
      written = write_windows(database_, number, windows);
      if (written) write_codes(database_, number_, number, entry.codes);
    });
    if (written) index_->assign(number, std::move(entry));
  };
  run_pass(unmigrated(), select, step, progress, stop);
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

void Collection::complete_record(std::int64_t number) {
  std::optional<Record> record;
  {
    std::lock_guard database_lock(database_mutex_);
    if (is_indexed(database_, number) || !record_exists(database_, number)) return;
    record = read_record(database_, number);
  }
  // The title's window, embedded with no lock held; a record not indexed yet
  // was written before titles were embedded. An update meanwhile indexes the
  // record, which the transaction below sees.
  const std::string_view title = title_of(*record);
  const std::vector<float> title_window =
      title.empty() ? std::vector<float>() : embedder_->embed_query(title);

  gate_.pass();
  auto rows_lock = lock_rows_to_write();
  std::optional<RecordWords> words;
  std::optional<EmbeddingIndex::Entry> entry;
  commit_write(database_, database_mutex_, [&] {
    if (is_indexed(database_, number) || !record_exists(database_, number)) return;
    words = words_of(*record);
    write_record_words(database_, number_, number, *words);
    if (title_window.empty()) return;
    const auto windows = append_window(database_, number, title_window);
    if (!windows) return;
    entry = EmbeddingIndex::Entry::of(*windows, dimension_);
    write_codes(database_, number_, number, entry->codes);
    index_->reserve(0, entry->codes.windows());
  });
  if (words) keywords_->add(number, *words);
  if (entry) index_->assign(number, std::move(*entry));
}

void Collection::index_words(const std::function<void(std::size_t, std::size_t)>& progress,
                             std::stop_token stop) {
  const auto select = [&](std::int64_t after) {
    std::lock_guard database_lock(database_mutex_);
    return select_unindexed(database_, number_, after, MIGRATION_BATCH);
  };
  run_pass(unindexed_words(), select, [&](std::int64_t number) { complete_record(number); },
           progress, stop);
}

std::size_t Collection::unindexed_words() const {
  std::lock_guard database_lock(database_mutex_);
  return count_unindexed(database_, number_);
}

void Collection::load_words(const std::function<void(std::size_t, std::size_t)>& progress,
                            std::stop_token stop) {
  const std::size_t total = words_to_load();
  std::size_t done = 0;
  while (!stop.stop_requested()) {
    std::size_t read = 0;
    bool finished = false;
    {
      auto rows_lock = lock_rows_to_write();
      if (!words_below_) return;
      std::int64_t lowest = *words_below_;
      {
        std::lock_guard database_lock(database_mutex_);
        load_record_words(database_, number_, *words_below_, WORD_LOAD_BATCH,
                          [&](std::int64_t number, RecordWords words) {
                            ++read;
                            lowest = number;
                            // Written since the store opened: in memory already.
                            if (!keywords_->contains(number)) keywords_->add(number, words);
                          });
      }
      finished = read < WORD_LOAD_BATCH;
      if (finished) {
        words_below_.reset();
        keywords_->shrink_to_fit();
      } else {
        words_below_ = lowest;
      }
    }
    for (std::size_t i = 0; i < read; ++i) progress(++done, total);
    if (finished) return;
  }
}

std::size_t Collection::words_to_load() const {
  auto rows_lock = lock_rows_to_read();
  if (!words_below_) return 0;
  std::lock_guard database_lock(database_mutex_);
  return count_indexed_before(database_, number_, *words_below_);
}

std::size_t Collection::unmigrated() const {
  std::lock_guard database_lock(database_mutex_);
  return count_unwindowed(database_, number_);
}

void Collection::pack_codes(const std::function<void(std::size_t, std::size_t)>& progress,
                            std::stop_token stop) {
  const std::size_t total = unpacked();
  std::size_t done = 0;
  std::int64_t after = 0;
  while (!stop.stop_requested()) {
    std::size_t packed = 0;
    gate_.pass();
    {
      // The records are chosen and their codes written in one transaction,
      // so that no write of a record comes between its floats and its codes.
      // The index already holds codes computed from the same floats at open.
      std::lock_guard database_lock(database_mutex_);
      Transaction transaction(database_);
      const auto batch = select_uncoded(database_, number_, after, PACKING_BATCH);
      if (batch.empty()) return;
      for (const std::int64_t number : batch) {
        write_codes(database_, number_, number,
                    WindowCodes(read_windows(database_, number, dimension_), dimension_));
      }
      transaction.commit();
      after = batch.back();
      packed = batch.size();
    }
    for (std::size_t i = 0; i < packed; ++i) progress(++done, total);
  }
}

std::size_t Collection::unpacked() const {
  std::lock_guard database_lock(database_mutex_);
  return count_uncoded(database_, number_);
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

Store::Store(const std::filesystem::path& dir, std::shared_ptr<const EmbeddingModel> model,
             const StoreOptions& options)
    : model_(std::move(model)),
      options_(options),
      embedder_(model_ ? std::make_shared<const DocumentEmbedder>(model_) : nullptr),
      file_(dir / DATABASE_FILE),
      gate_(std::make_unique<WriteGate>()) {
  if (!model_) throw std::invalid_argument("a store needs an embedding model");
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

void Store::wait_until_writable() const { gate_->pass(); }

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
                                       {model_->name(), model_->dimension()});
  transaction.commit();
  auto index = load_index(*database_, row.number, model_->dimension(), options_.exact_scan_windows);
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
