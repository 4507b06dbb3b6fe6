/*
 * Searches a collection's records through tiers that share one slot numbering: slot i of each tier
 * holds the windows of record numbers_[i]. Writes go to each tier at the same slot; a search asks
 * the front tier alone, which is the exact one until reserve() drops it and the compact one from
 * then on. Records must be appended in ascending number, since lookups are binary searches over
 * numbers_.
 */
#include "vectorstore/index/embedding_index.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "vectorstore/index/code_index.h"
#include "vectorstore/index/window_index.h"

namespace ostrivane::vectorstore {

std::size_t EmbeddingIndex::candidates(std::int64_t n) { return CodeIndex::candidates(n); }

EmbeddingIndex::EmbeddingIndex(std::size_t dimension, std::size_t exact_scan_windows)
    : exact_scan_windows_(exact_scan_windows) {
  // The order matters: nearest() asks the front tier, and reserve() drops the first one.
  tiers_.push_back(std::make_unique<WindowIndex>(dimension));
  tiers_.push_back(std::make_unique<CodeIndex>(dimension));
}

void EmbeddingIndex::reserve(std::size_t records, std::size_t windows) {
  // Dropped before reserving, so no room is grown for it. With a limit of 1000 and 990 windows
  // held, 10 more keep the exact tier and 11 drop it.
  if (exact() && this->windows() + windows > exact_scan_windows_) tiers_.erase(tiers_.begin());
  for (const auto& tier : tiers_) tier->reserve(records, windows);
  if (numbers_.capacity() < numbers_.size() + records) {
    // append() reserves one record at a time, so doubling keeps reallocations rare: a full
    // capacity of 8 grows to 16, not 9.
    numbers_.reserve(std::max(numbers_.size() + records, numbers_.capacity() * 2));
  }
}

void EmbeddingIndex::append(std::int64_t record, Entry entry) {
  // Checked ahead of reserve(), so a refused entry changes nothing; even the append that drops the
  // exact tier needs its halves.
  if (exact() && !entry.halves) {
    throw std::invalid_argument("the exact tier needs the halves of record " +
                                std::to_string(record));
  }
  reserve(1, entry.codes.windows());
  numbers_.push_back(record);
  for (const auto& tier : tiers_) tier->append(entry);
}

bool EmbeddingIndex::contains(std::int64_t record) const {
  return std::binary_search(numbers_.begin(), numbers_.end(), record);
}

bool EmbeddingIndex::assign(std::int64_t record, Entry entry) {
  const auto slot = std::lower_bound(numbers_.begin(), numbers_.end(), record);
  if (slot == numbers_.end() || *slot != record) return false;
  const auto at = static_cast<std::size_t>(slot - numbers_.begin());
  for (const auto& tier : tiers_) tier->assign(at, entry);
  return true;
}

bool EmbeddingIndex::erase(std::int64_t record) noexcept {
  const auto slot = std::lower_bound(numbers_.begin(), numbers_.end(), record);
  if (slot == numbers_.end() || *slot != record) return false;
  const auto at = static_cast<std::size_t>(slot - numbers_.begin());
  // Tiers and numbers_ must close the gap alike: erasing 5 from {3, 5, 9} moves record 9 from slot
  // 2 to slot 1.
  for (const auto& tier : tiers_) tier->erase(at);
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
  // An empty list of slots is not nullopt: it leaves no record to rank, where nullopt ranks them
  // all.
  const auto ranked = among ? std::optional<std::span<const std::size_t>>(slots) : std::nullopt;
  // Slots ascend by record, so ties between slots fall in record order.
  std::vector<RecordDistance> nearest;
  for (const auto& [slot, window, distance] : tiers_.front()->nearest(query, n, exact, ranked)) {
    nearest.push_back({numbers_[slot], distance, window});
  }
  return nearest;
}

}  // namespace ostrivane::vectorstore
