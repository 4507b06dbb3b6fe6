// The embeddings of one collection in memory and the search over them.
//
// Each record, named by its record number, has one or more windows: the
// embeddings of overlapping stretches of its document. Search ranks records,
// not windows: a record's distance to a query is the smallest cosine
// distance between the query and any of its windows.
//
// Two tiers answer a search. While the index holds at most
// `exact_scan_windows` windows, they are held in half precision
// (WindowIndex) and the answer is exactly that of a float scan of every
// window. Once an append or assign takes it past that many, it drops the
// halves and answers from one-bit codes (CodeIndex), kept for every record
// in both tiers so that the switch costs nothing: every distance returned is
// still exact, but a record the codes underestimate can be missed (the
// recall measured is in docs/benchmarks.md). The index stays in the compact tier until it is made again, even when removals
// take it below the threshold.
//
// Not thread-safe: the owner serialises writes with reads.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_EMBEDDING_INDEX_H_
#define OSTRIVANE_VECTORSTORE_INDEX_EMBEDDING_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vectorstore/index/record_windows.h"
#include "vectorstore/index/window_tier.h"

namespace ostrivane::vectorstore {

struct RecordDistance {
  std::int64_t record;
  double distance;  // the smallest 1 - dot(window, query) over the record's windows
  std::size_t window;  // the record's window at that distance (the first of equals)
};

class EmbeddingIndex {
 public:
  // The windows of one record made ready for the index before a write, so
  // that putting them in allocates nothing: their codes, and their halves,
  // which only the exact tier needs (RecordWindows::of() makes both).
  using Entry = RecordWindows;

  // Records ranked again from their float windows in the compact tier for a
  // search of n: the candidates whose estimates are best.
  static std::size_t candidates(std::int64_t n);

  // An empty index of windows of `dimension` (at least 1) floats, exact
  // while it holds at most `exact_scan_windows` windows.
  EmbeddingIndex(std::size_t dimension, std::size_t exact_scan_windows);

  // Number of floats in a window.
  std::size_t dimension() const { return tiers_.back()->dimension(); }

  // Number of records in the index. O(1).
  std::size_t records() const { return numbers_.size(); }

  // Number of windows over all records. O(1).
  std::size_t windows() const { return tiers_.back()->windows(); }

  // Whether searches scan the halves exactly (not the codes).
  bool exact() const { return tiers_.size() == 2; }

  // Makes room for `records` more records and `windows` more windows,
  // appended or assigned, so that append() and assign() within that room
  // cannot fail; first switches to the compact tier when the windows would
  // pass the threshold. Throws std::bad_alloc.
  void reserve(std::size_t records, std::size_t windows);

  // Appends `entry` as the windows of `record`, which must be larger than
  // every record appended before; the entry needs its halves while exact()
  // (std::invalid_argument otherwise, changing nothing). Throws
  // std::bad_alloc, but never within room made by reserve().
  void append(std::int64_t record, Entry entry);

  // Whether `record` is in the index. O(log N).
  bool contains(std::int64_t record) const;

  // Replaces the windows of `record` with `entry`, which has its halves.
  // Returns false, changing nothing, when the record is not in the index.
  // O(log N). Never fails within room made by reserve().
  bool assign(std::int64_t record, Entry entry);

  // The float windows of a record, row after row.
  using ExactWindows = std::function<std::vector<float>(std::int64_t record)>;

  // Removes `record` with all its windows; the records after it move down
  // one slot. Returns false, changing nothing, when the record is not in the
  // index. O(log N + N - slot).
  bool erase(std::int64_t record) noexcept;

  // The `n` records nearest to `query` (dimension() floats), nearest first,
  // with distances computed in float and returned as double; records at
  // equal distance in ascending record order. With `among` (ascending record
  // numbers), only those of them in the index are ranked, as if they were
  // the only ones. Empty for n <= 0; every ranked record when n exceeds
  // their number. Every distance is exact, read through `exact_windows`.
  // Exact tier: the answer is that of a float scan (WindowIndex),
  // O(W·d) for the W windows of the ranked records plus the few records
  // that half rounding could misplace read from the database. Compact tier:
  // CodeIndex among candidates(n) records, O(W·d/8) plus
  // candidates(n) database reads and O(C·w·d) to rank them again. Both
  // shared among the cores when W is large, plus O(M log N) for M records
  // of `among`.
  std::vector<RecordDistance> nearest(
      std::span<const float> query, std::int64_t n, const ExactWindows& exact_windows,
      std::optional<std::span<const std::int64_t>> among = std::nullopt) const;

 private:
  std::size_t exact_scan_windows_;
  // Every tier kept, each written with every record, the one searched
  // first: the halves (WindowIndex) while exact, and last the codes
  // (CodeIndex) of every record, in both tiers.
  std::vector<std::unique_ptr<WindowTier>> tiers_;
  std::vector<std::int64_t> numbers_;  // the record of each slot, ascending
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_EMBEDDING_INDEX_H_
