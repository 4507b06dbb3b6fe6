#include "vectorstore/embedding_index.h"

#include <algorithm>

namespace ostrivane::vectorstore {

EmbeddingIndex::EmbeddingIndex(std::size_t dimension) : windows_(dimension) {}

void EmbeddingIndex::reserve(std::size_t records) {
  windows_.reserve(records);
  if (numbers_.capacity() < records) numbers_.reserve(std::max(records, numbers_.capacity() * 2));
}

void EmbeddingIndex::append(std::int64_t record, WindowIndex::Halves windows) {
  reserve(numbers_.size() + 1);
  numbers_.push_back(record);
  windows_.append(std::move(windows));
}

bool EmbeddingIndex::contains(std::int64_t record) const {
  return std::binary_search(numbers_.begin(), numbers_.end(), record);
}

bool EmbeddingIndex::assign(std::int64_t record, WindowIndex::Halves windows) noexcept {
  const auto slot = std::lower_bound(numbers_.begin(), numbers_.end(), record);
  if (slot == numbers_.end() || *slot != record) return false;
  windows_.assign(static_cast<std::size_t>(slot - numbers_.begin()), std::move(windows));
  return true;
}

bool EmbeddingIndex::erase(std::int64_t record) noexcept {
  const auto slot = std::lower_bound(numbers_.begin(), numbers_.end(), record);
  if (slot == numbers_.end() || *slot != record) return false;
  windows_.erase(static_cast<std::size_t>(slot - numbers_.begin()));
  numbers_.erase(slot);
  return true;
}

std::vector<RecordDistance> EmbeddingIndex::nearest(
    std::span<const float> query, std::int64_t n, const ExactWindows& exact_windows,
    std::optional<std::span<const std::int64_t>> among) const {
  // Records another process added are in the database but not here: they are
  // passed over, as an unfiltered search passes over them.
  std::vector<std::size_t> slots;
  if (among) {
    slots.reserve(among->size());
    for (const std::int64_t record : *among) {
      const auto slot = std::lower_bound(numbers_.begin(), numbers_.end(), record);
      if (slot != numbers_.end() && *slot == record) {
        slots.push_back(static_cast<std::size_t>(slot - numbers_.begin()));
      }
    }
  }
  // Slots ascend by record, so ties between slots fall in record order.
  std::vector<RecordDistance> nearest;
  for (const auto& [slot, window, distance] :
       windows_.nearest(query, n, [&](std::size_t slot) { return exact_windows(numbers_[slot]); },
                        among ? std::optional<std::span<const std::size_t>>(slots)
                              : std::nullopt)) {
    nearest.push_back({numbers_[slot], distance, window});
  }
  return nearest;
}

}  // namespace ostrivane::vectorstore
