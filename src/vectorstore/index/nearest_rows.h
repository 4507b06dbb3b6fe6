// Exact nearest-neighbour search over a matrix of unit vectors.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_NEAREST_ROWS_H_
#define OSTRIVANE_VECTORSTORE_INDEX_NEAREST_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrivane::vectorstore {

struct RowDistance {
  std::size_t row;
  double distance;  // 1 - dot(row, query)
};

// Returns the `n` rows of `matrix` nearest to `query`, nearest first, by the
// distance 1 - dot product, which is the cosine distance for unit vectors.
// `matrix` is row-major with query.size() (> 0) columns; rows at equal
// distance come in ascending row order. Empty for n <= 0; all rows when n
// exceeds their number. The dot products are computed in float; the
// distances are returned as double.
//
// Reads every row once: O(N·d + N·log n) for N rows of d columns. A large
// matrix (tens of thousands of rows) is scanned in parts on as many threads
// as the machine has cores; the answer is the same for any split. Pure
// function; thread-safe.
std::vector<RowDistance> nearest_rows(std::span<const float> matrix,
                                      std::span<const float> query,
                                      std::int64_t n);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_NEAREST_ROWS_H_
