// The embeddings of one collection in memory and the search over them.
//
// Each row is an embedding that stands for a record, named by its record
// number, and search ranks records, not rows. Today a record has one row;
// this is the place where several rows per record (each ranked by its
// nearest), or an approximate search, would go.
//
// Not thread-safe: the owner serialises writes with reads.

#ifndef OSTRIVANE_VECTORSTORE_EMBEDDING_INDEX_H_
#define OSTRIVANE_VECTORSTORE_EMBEDDING_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vectorstore/embedding_matrix.h"

namespace ostrivane::vectorstore {

struct RecordDistance {
  std::int64_t record;
  double distance;  // 1 - dot(embedding, query)
};

class EmbeddingIndex {
 public:
  // An empty index of embeddings of `dimension` (at least 1) floats.
  explicit EmbeddingIndex(std::size_t dimension);

  // Number of records in the index. O(1).
  std::size_t records() const { return numbers_.size(); }

  // Makes room for `rows` rows in all, so that appending up to that many
  // cannot fail. Throws std::bad_alloc.
  void reserve(std::size_t rows);

  // Appends the row of dimension() floats for `record`, which must be larger
  // than every record appended before (rows stay sorted by record).
  // Amortised O(d). Throws std::bad_alloc, but never after reserve() made
  // room for the row.
  void append(std::int64_t record, std::span<const float> embedding);

  // Whether `record` is in the index. O(log N).
  bool contains(std::int64_t record) const;

  // Overwrites the row of `record` with `embedding`. Returns false,
  // changing nothing, when the record has no row. O(log N + d).
  bool assign(std::int64_t record, std::span<const float> embedding);

  // Removes the row of `record`; the rows after it move up. Returns false,
  // changing nothing, when the record has no row. O(log N + (N - row)·d).
  // Never throws.
  bool erase(std::int64_t record);

  // The `n` records nearest to `query` (dimension() floats), nearest first,
  // by the distance 1 - dot product, the cosine distance for unit vectors,
  // computed in float and returned as double. Records at equal distance
  // come in ascending record order. Empty for n <= 0; every record when n
  // exceeds records(). Exact: reads every row once, O(N·d + N·log n) for N
  // rows, shared among the machine's cores when N is large.
  std::vector<RecordDistance> nearest(std::span<const float> query, std::int64_t n) const;

 private:
  EmbeddingMatrix matrix_;
  std::vector<std::int64_t> numbers_;  // the record of each row, ascending
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_EMBEDDING_INDEX_H_
