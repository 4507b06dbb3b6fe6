// The embeddings of one collection in memory and the search over them.
//
// Each record, named by its record number, has one or more windows: the
// embeddings of overlapping stretches of its document. Search ranks records,
// not windows: a record's distance to a query is the smallest cosine
// distance between the query and any of its windows. The windows are held
// in half precision (WindowIndex), and the answer is exactly that of a float
// scan of every window.
//
// Not thread-safe: the owner serialises writes with reads.

#ifndef OSTRIVANE_VECTORSTORE_EMBEDDING_INDEX_H_
#define OSTRIVANE_VECTORSTORE_EMBEDDING_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vectorstore/window_index.h"

namespace ostrivane::vectorstore {

struct RecordDistance {
  std::int64_t record;
  double distance;  // the smallest 1 - dot(window, query) over the record's windows
  std::size_t window;  // the record's window at that distance (the first of equals)
};

class EmbeddingIndex {
 public:
  // An empty index of windows of `dimension` (at least 1) floats.
  explicit EmbeddingIndex(std::size_t dimension);

  // Number of floats in a window.
  std::size_t dimension() const { return windows_.dimension(); }

  // Number of records in the index. O(1).
  std::size_t records() const { return numbers_.size(); }

  // Number of windows over all records. O(1).
  std::size_t windows() const { return windows_.windows(); }

  // Makes room for `records` records in all, so that appending up to that
  // many cannot fail. Throws std::bad_alloc.
  void reserve(std::size_t records);

  // Appends the windows of `record`, which must be larger than every record
  // appended before. Throws std::bad_alloc, but never after reserve() made
  // room for the record.
  void append(std::int64_t record, WindowIndex::Halves windows);

  // Whether `record` is in the index. O(log N).
  bool contains(std::int64_t record) const;

  // Replaces the windows of `record`. Returns false, changing nothing, when
  // the record is not in the index. O(log N).
  bool assign(std::int64_t record, WindowIndex::Halves windows) noexcept;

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
  // their number. Exact as WindowIndex::nearest() says, reading the float
  // windows of the few records that half rounding could misplace through
  // `exact_windows`. O(W·d) for the W windows of the ranked records, shared
  // among the cores when W is large, plus O(M log N) for M records of
  // `among`.
  std::vector<RecordDistance> nearest(
      std::span<const float> query, std::int64_t n, const ExactWindows& exact_windows,
      std::optional<std::span<const std::int64_t>> among = std::nullopt) const;

 private:
  WindowIndex windows_;
  std::vector<std::int64_t> numbers_;  // the record of each slot, ascending
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_EMBEDDING_INDEX_H_
