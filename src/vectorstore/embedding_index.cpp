#include "vectorstore/embedding_index.h"

#include <algorithm>

#include "vectorstore/nearest_rows.h"

namespace ostrivane::vectorstore {

EmbeddingIndex::EmbeddingIndex(std::size_t dimension) : matrix_(dimension) {}

void EmbeddingIndex::reserve(std::size_t rows) {
  matrix_.reserve(rows);
  if (numbers_.capacity() < rows) numbers_.reserve(std::max(rows, numbers_.capacity() * 2));
}

void EmbeddingIndex::append(std::int64_t record, std::span<const float> embedding) {
  reserve(numbers_.size() + 1);
  numbers_.push_back(record);
  matrix_.append(embedding);
}

bool EmbeddingIndex::contains(std::int64_t record) const {
  return std::binary_search(numbers_.begin(), numbers_.end(), record);
}

bool EmbeddingIndex::assign(std::int64_t record, std::span<const float> embedding) {
  const auto row = std::lower_bound(numbers_.begin(), numbers_.end(), record);
  if (row == numbers_.end() || *row != record) return false;
  matrix_.assign(static_cast<std::size_t>(row - numbers_.begin()), embedding);
  return true;
}

bool EmbeddingIndex::erase(std::int64_t record) {
  const auto row = std::lower_bound(numbers_.begin(), numbers_.end(), record);
  if (row == numbers_.end() || *row != record) return false;
  matrix_.erase(static_cast<std::size_t>(row - numbers_.begin()));
  numbers_.erase(row);
  return true;
}

std::vector<RecordDistance> EmbeddingIndex::nearest(std::span<const float> query,
                                                    std::int64_t n) const {
  std::vector<RecordDistance> nearest;
  if (n <= 0) return nearest;
  // Rows ascend by record, so ties between rows fall in record order.
  for (const auto& [row, distance] : nearest_rows(matrix_.values(), query, n)) {
    nearest.push_back({numbers_[row], distance});
  }
  return nearest;
}

}  // namespace ostrivane::vectorstore
