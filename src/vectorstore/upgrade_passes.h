// The upgrade passes: what brings the records of a collection opened from an
// older store (store_format.h) up to what a record written now has, while the
// other calls of the collection go on. Each pass goes through the records left
// for it in record order and can stop between two of them (or two batches):
// a later run, in this process or in another after a kill, goes on with the
// records left, since what a pass has done is in the database (or, for
// WordLoading, in memory) and nothing else records its place.
//
// Example:
//   vectorstore::WordIndexing indexing(collection);
//   if (indexing.left() > 0) indexing.run(print_progress, stop);

#ifndef OSTRIVANE_VECTORSTORE_UPGRADE_PASSES_H_
#define OSTRIVANE_VECTORSTORE_UPGRADE_PASSES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace ostrivane::vectorstore {

class Collection;

// Called with the records done so far and the number left when the run began.
using PassProgress = std::function<void(std::size_t done, std::size_t total)>;

// One pass over the records of one collection, which must outlive it.
// Thread-safe as the collection is; a pass holds no state of its own.
class UpgradePass {
 public:
  virtual ~UpgradePass() = default;

  // The number of records left for the pass. Reads the database or the
  // collection's memory; the cost is each pass's own.
  virtual std::size_t left() const = 0;

  // Does the pass on the records left, calling progress(done, total) after
  // each record, total being left() when the call began. Returns when none is
  // left or, between two records (two batches where the pass has them), when
  // `stop` is requested. Throws StoreError on a database failure; what was
  // done before it stays done.
  virtual void run(const PassProgress& progress, std::stop_token stop) = 0;
};

// Puts in memory the words of the records that the store left out when it
// opened the collection (Store::get_or_create_collection's `words_now`), the
// most recent first, BATCH records at a time; keyword queries answer meanwhile
// from the records loaded so far and those written since. Writes nothing;
// stops only between two batches. Throws StoreError also on a malformed row
// (the rows before it stay loaded). A run costs O(size of the words loaded),
// and O(log N) rows read per batch; left() O(N).
class WordLoading final : public UpgradePass {
 public:
  explicit WordLoading(Collection& collection) : collection_(collection) {}

  // Records read and put in memory under one lock.
  static constexpr std::size_t BATCH = 256;

  std::size_t left() const override;
  void run(const PassProgress& progress, std::stop_token stop) override;

 private:
  Collection& collection_;
};

// Indexes the words of every record stored before the keyword index existed,
// and embeds its title as a window of its own, one transaction per record;
// keyword queries answer meanwhile from the records indexed so far. A record
// updated meanwhile is indexed by its update. left() is O(N).
class WordIndexing final : public UpgradePass {
 public:
  explicit WordIndexing(Collection& collection) : collection_(collection) {}

  std::size_t left() const override;
  void run(const PassProgress& progress, std::stop_token stop) override;

 private:
  // Brings the stored record `number` up to what a record written now has
  // besides its windows: its words indexed. One transaction; does nothing
  // to a record gone or complete already.
  void complete(std::int64_t number);

  Collection& collection_;
};

// Writes the codes of every record stored without them (before format 5), one
// transaction per batch of records; searches meanwhile use the codes computed
// from the floats at open, the same. Stops only between two batches. left()
// is O(N log N).
class CodePacking final : public UpgradePass {
 public:
  explicit CodePacking(Collection& collection) : collection_(collection) {}

  std::size_t left() const override;
  void run(const PassProgress& progress, std::stop_token stop) override;

 private:
  Collection& collection_;
};

// Embeds again, as windows, every record written before documents were
// embedded as windows (whose one embedding is that of its opening), one
// transaction per record, each embedded before any lock is taken; queries
// answer meanwhile from the embeddings already there. A record updated
// meanwhile keeps the windows of its new document. left() is O(N).
class WindowEmbedding final : public UpgradePass {
 public:
  explicit WindowEmbedding(Collection& collection) : collection_(collection) {}

  std::size_t left() const override;
  void run(const PassProgress& progress, std::stop_token stop) override;

 private:
  Collection& collection_;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_UPGRADE_PASSES_H_
