#include "vectorstore/index/embedding_index.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ostrivane::vectorstore {
namespace {

// Candidates ranked again per result, and at least: each costs some 30 µs
// of reading from the database, and 200 of them bring the recall of the 10
// nearest to 0.99 or more on real conversations (README, "Benchmarks").
constexpr std::size_t CANDIDATES_PER_RESULT = 20;
constexpr std::size_t MIN_CANDIDATES = 200;

}  // namespace

EmbeddingIndex::Entry EmbeddingIndex::Entry::of(std::span<const float> windows,
                                                std::size_t dimension) {
  return {WindowIndex::Halves(windows, dimension), CodeIndex::Codes(windows, dimension)};
}

std::size_t EmbeddingIndex::candidates(std::int64_t n) {
  return std::max(MIN_CANDIDATES, CANDIDATES_PER_RESULT * static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
}

EmbeddingIndex::EmbeddingIndex(std::size_t dimension, std::size_t exact_scan_windows)
    : exact_scan_windows_(exact_scan_windows), halves_(dimension), codes_(dimension) {}

void EmbeddingIndex::reserve(std::size_t records, std::size_t windows) {
  if (halves_ && codes_.windows() + windows > exact_scan_windows_) halves_.reset();
  if (halves_) halves_->reserve(records, windows);
  codes_.reserve(records, windows);
  if (numbers_.capacity() < numbers_.size() + records) {
    numbers_.reserve(std::max(numbers_.size() + records, numbers_.capacity() * 2));
  }
}

void EmbeddingIndex::append(std::int64_t record, Entry entry) {
  if (halves_ && !entry.halves) {
    throw std::invalid_argument("the exact tier needs the halves of record " +
                                std::to_string(record));
  }
  reserve(1, entry.codes.windows());
  numbers_.push_back(record);
  codes_.append(entry.codes);
  if (halves_) halves_->append(*entry.halves);
}

bool EmbeddingIndex::contains(std::int64_t record) const {
  return std::binary_search(numbers_.begin(), numbers_.end(), record);
}

bool EmbeddingIndex::assign(std::int64_t record, Entry entry) {
  const auto slot = std::lower_bound(numbers_.begin(), numbers_.end(), record);
  if (slot == numbers_.end() || *slot != record) return false;
  const auto at = static_cast<std::size_t>(slot - numbers_.begin());
  codes_.assign(at, entry.codes);
  if (halves_) halves_->assign(at, *entry.halves);
  return true;
}

bool EmbeddingIndex::erase(std::int64_t record) noexcept {
  const auto slot = std::lower_bound(numbers_.begin(), numbers_.end(), record);
  if (slot == numbers_.end() || *slot != record) return false;
  const auto at = static_cast<std::size_t>(slot - numbers_.begin());
  codes_.erase(at);
  if (halves_) halves_->erase(at);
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
  const auto exact = [&](std::size_t slot) { return exact_windows(numbers_[slot]); };
  const auto ranked = among ? std::optional<std::span<const std::size_t>>(slots) : std::nullopt;
  // Slots ascend by record, so ties between slots fall in record order.
  std::vector<RecordDistance> nearest;
  for (const auto& [slot, window, distance] :
       halves_ ? halves_->nearest(query, n, exact, ranked)
               : codes_.nearest(query, n, candidates(n), exact, ranked)) {
    nearest.push_back({numbers_[slot], distance, window});
  }
  return nearest;
}

}  // namespace ostrivane::vectorstore
