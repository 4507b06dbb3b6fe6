#include "vectorstore/upgrade_passes.h"

#include <mutex>
#include <optional>
#include <vector>

#include "embedding/embedder.h"
#include "vectorstore/index/embedding_index.h"
#include "vectorstore/index/keyword_index.h"
#include "vectorstore/index/word_counts.h"
#include "vectorstore/tables/code_table.h"
#include "vectorstore/tables/keyword_table.h"
#include "vectorstore/tables/record_table.h"
#include "vectorstore/tables/sqlite_database.h"
#include "vectorstore/vector_store.h"
#include "vectorstore/write_gate.h"

namespace ostrivane::vectorstore {
namespace {

// Records read from the database per step of WindowEmbedding and WordIndexing.
constexpr std::int64_t MIGRATION_BATCH = 16;

// Records given their codes per transaction by CodePacking: a few
// milliseconds of reading floats, so that writes wait little for it.
constexpr std::int64_t PACKING_BATCH = 64;

// The numbers of at most `limit` records of a collection left for a pass, above `after`, in
// number order (a query of tables/).
using SelectLeft = std::vector<std::int64_t> (*)(SqliteDatabase& database, std::int64_t collection,
                                                 std::int64_t after, std::int64_t limit);

// Runs `step` on the number of each record of `collection` that `select` still finds with a
// number above the last one done, MIGRATION_BATCH at a time, calling progress(done, total) after
// each; returns when none is left or, between records, when `stop` is requested.
template <typename Step>
void run_pass(SqliteDatabase& database, std::mutex& database_mutex, std::int64_t collection,
              SelectLeft select, std::size_t total, const Step& step,
              const PassProgress& progress, std::stop_token stop) {
  std::size_t done = 0;
  std::int64_t after = 0;
  while (!stop.stop_requested()) {
    std::vector<std::int64_t> batch;
    {
      std::lock_guard database_lock(database_mutex);
      batch = select(database, collection, after, MIGRATION_BATCH);
    }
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

std::size_t WordLoading::left() const {
  Collection& c = collection_;
  auto rows_lock = c.lock_rows_to_read();
  if (!c.words_below_) return 0;
  std::lock_guard database_lock(c.database_mutex_);
  return count_indexed_before(c.database_, c.number_, *c.words_below_);
}

void WordLoading::run(const PassProgress& progress, std::stop_token stop) {
  Collection& c = collection_;
  const std::size_t total = left();
  std::size_t done = 0;
  while (!stop.stop_requested()) {
    std::size_t read = 0;
    bool finished = false;
    {
      auto rows_lock = c.lock_rows_to_write();
      if (!c.words_below_) return;
      std::int64_t lowest = *c.words_below_;
      {
        std::lock_guard database_lock(c.database_mutex_);
        load_record_words(c.database_, c.number_, *c.words_below_, BATCH,
                          [&](std::int64_t number, RecordWords words) {
                            ++read;
                            lowest = number;
                            // Written since the store opened: in memory already.
                            if (!c.keywords_->contains(number)) c.keywords_->add(number, words);
                          });
      }
      finished = read < BATCH;
      if (finished) {
        c.words_below_.reset();
        c.keywords_->shrink_to_fit();
      } else {
        c.words_below_ = lowest;
      }
    }
    for (std::size_t i = 0; i < read; ++i) progress(++done, total);
    if (finished) return;
  }
}

std::size_t WordIndexing::left() const {
  Collection& c = collection_;
  std::lock_guard database_lock(c.database_mutex_);
  return count_unindexed(c.database_, c.number_);
}

void WordIndexing::run(const PassProgress& progress, std::stop_token stop) {
  Collection& c = collection_;
  run_pass(c.database_, c.database_mutex_, c.number_, select_unindexed, left(),
           [&](std::int64_t number) { complete(number); }, progress, stop);
}

void WordIndexing::complete(std::int64_t number) {
  Collection& c = collection_;
  std::optional<Record> record;
  {
    std::lock_guard database_lock(c.database_mutex_);
    if (is_indexed(c.database_, number) || !record_exists(c.database_, number)) return;
    record = read_record(c.database_, number);
  }
  // The title's window, embedded with no lock held; a record not indexed yet
  // was written before titles were embedded. An update meanwhile indexes the
  // record, which the transaction below sees.
  const std::string_view title = title_of(*record);
  const std::vector<float> title_window =
      title.empty() ? std::vector<float>() : c.embedder_->embed_query(title);

  c.gate_.pass();
  auto rows_lock = c.lock_rows_to_write();
  std::optional<RecordWords> words;
  std::optional<EmbeddingIndex::Entry> entry;
  commit_write(c.database_, c.database_mutex_, [&] {
    if (is_indexed(c.database_, number) || !record_exists(c.database_, number)) return;
    words = words_of(*record);
    write_record_words(c.database_, c.number_, number, *words);
    if (title_window.empty()) return;
    const auto windows = append_window(c.database_, number, title_window);
    if (!windows) return;
    entry = EmbeddingIndex::Entry::of(*windows, c.dimension_);
    write_codes(c.database_, c.number_, number, entry->codes.bytes());
    c.index_->reserve(0, entry->codes.windows());
  });
  if (words) c.keywords_->add(number, *words);
  if (entry) c.index_->assign(number, std::move(*entry));
}

std::size_t CodePacking::left() const {
  Collection& c = collection_;
  std::lock_guard database_lock(c.database_mutex_);
  return count_uncoded(c.database_, c.number_);
}

void CodePacking::run(const PassProgress& progress, std::stop_token stop) {
  Collection& c = collection_;
  const std::size_t total = left();
  std::size_t done = 0;
  std::int64_t after = 0;
  while (!stop.stop_requested()) {
    std::size_t packed = 0;
    c.gate_.pass();
    {
      // The records are chosen and their codes written in one transaction,
      // so that no write of a record comes between its floats and its codes.
      // The index already holds codes computed from the same floats at open.
      std::lock_guard database_lock(c.database_mutex_);
      Transaction transaction(c.database_);
      const auto batch = select_uncoded(c.database_, c.number_, after, PACKING_BATCH);
      if (batch.empty()) return;
      for (const std::int64_t number : batch) {
        const WindowCodes codes(read_windows(c.database_, number, c.dimension_), c.dimension_);
        write_codes(c.database_, c.number_, number, codes.bytes());
      }
      transaction.commit();
      after = batch.back();
      packed = batch.size();
    }
    for (std::size_t i = 0; i < packed; ++i) progress(++done, total);
  }
}

std::size_t WindowEmbedding::left() const {
  Collection& c = collection_;
  std::lock_guard database_lock(c.database_mutex_);
  return count_unwindowed(c.database_, c.number_);
}

void WindowEmbedding::run(const PassProgress& progress, std::stop_token stop) {
  Collection& c = collection_;
  const auto step = [&](std::int64_t number) {
    std::optional<Record> record;
    {
      std::lock_guard database_lock(c.database_mutex_);
      if (record_exists(c.database_, number)) record = read_record(c.database_, number);
    }
    if (!record) return;
    // Embedded with no lock held, as add() does; the record is written only
    // if no update gave it the windows of a newer document meanwhile.
    const std::vector<float> windows = c.embed_record(*record);
    EmbeddingIndex::Entry entry = EmbeddingIndex::Entry::of(windows, c.dimension_);
    c.gate_.pass();
    auto rows_lock = c.lock_rows_to_write();
    c.index_->reserve(0, entry.codes.windows());
    bool written = false;
    commit_write(c.database_, c.database_mutex_, [&] {
      written = write_windows(c.database_, number, windows);
      if (written) write_codes(c.database_, c.number_, number, entry.codes.bytes());
    });
    if (written) c.index_->assign(number, std::move(entry));
  };
  run_pass(c.database_, c.database_mutex_, c.number_, select_unwindowed, left(), step, progress,
           stop);
}

}  // namespace ostrivane::vectorstore
