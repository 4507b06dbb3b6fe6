#include "vectorstore/embedding_matrix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ostrivane::vectorstore {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Allocates room for at least `rows` rows of `columns` floats and sets
// `rows` to the number of rows that fit.
float* allocate(std::size_t& rows, std::size_t columns) {
  // Whole huge pages, aligned to one, so that the kernel can back every part
  // of the buffer with them.
  const std::size_t row_bytes = columns * sizeof(float);
  const std::size_t bytes = (rows * row_bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  rows = bytes / row_bytes;
  void* buffer = std::aligned_alloc(HUGE_PAGE, bytes);
  if (buffer == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  // Only advice: without huge pages the matrix works the same, only slower.
  madvise(buffer, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<float*>(buffer);
}

}  // namespace

void EmbeddingMatrix::Free::operator()(float* buffer) const { std::free(buffer); }

EmbeddingMatrix::EmbeddingMatrix(std::size_t columns) : columns_(std::max<std::size_t>(columns, 1)) {}

void EmbeddingMatrix::reserve(std::size_t rows) {
  if (rows <= capacity_) return;
  rows = std::max(rows, capacity_ * 2);
  std::unique_ptr<float[], Free> grown(allocate(rows, columns_));
  if (rows_ > 0) std::memcpy(grown.get(), buffer_.get(), rows_ * columns_ * sizeof(float));
  buffer_ = std::move(grown);
  capacity_ = rows;
}

void EmbeddingMatrix::append(std::span<const float> row) {
  reserve(rows_ + 1);
  assign(rows_++, row);
}

void EmbeddingMatrix::erase(std::size_t index) {
  float* row = buffer_.get() + index * columns_;
  std::memmove(row, row + columns_, (rows_ - index - 1) * columns_ * sizeof(float));
  --rows_;
}

void EmbeddingMatrix::assign(std::size_t index, std::span<const float> row) {
  std::memcpy(buffer_.get() + index * columns_, row.data(), columns_ * sizeof(float));
}

}  // namespace ostrivane::vectorstore
