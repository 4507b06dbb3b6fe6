// A growable row-major float32 matrix with a fixed number of columns, kept
// in one contiguous buffer. On Linux the buffer asks for transparent huge
// pages: a scan of a matrix of hundreds of megabytes then misses the TLB far
// less often, which makes it markedly faster.
//
// Not thread-safe: the owner serialises writes with reads.

#ifndef OSTRIVANE_VECTORSTORE_EMBEDDING_MATRIX_H_
#define OSTRIVANE_VECTORSTORE_EMBEDDING_MATRIX_H_

#include <cstddef>
#include <memory>
#include <span>

namespace ostrivane::vectorstore {

class EmbeddingMatrix {
 public:
  // An empty matrix of `columns` columns (at least 1).
  explicit EmbeddingMatrix(std::size_t columns);

  // All rows, row-major: columns floats per row.
  std::span<const float> values() const { return {buffer_.get(), rows_ * columns_}; }

  // Makes room for at least `rows` rows in all, so that appending up to that
  // many allocates nothing more. Grows the buffer to at least twice its size
  // when it grows at all, so that appending row by row is amortised O(1)
  // copies per row. Throws std::bad_alloc.
  void reserve(std::size_t rows);

  // Appends a row of `columns` floats. Amortised O(columns). Throws
  // std::bad_alloc, but never after reserve() made room for the row.
  void append(std::span<const float> row);

  // Removes row `index` (an appended row); the rows after it move up by one.
  // O((rows after it) · columns). Never throws.
  void erase(std::size_t index);

  // Overwrites row `index` (an appended row) with `columns` floats.
  void assign(std::size_t index, std::span<const float> row);

 private:
  struct Free {
    void operator()(float* buffer) const;
  };

  std::size_t columns_;
  std::size_t rows_ = 0;
  std::size_t capacity_ = 0;  // in rows
  std::unique_ptr<float[], Free> buffer_;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_EMBEDDING_MATRIX_H_
