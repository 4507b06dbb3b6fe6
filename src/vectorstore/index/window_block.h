// The windows of every record of an index in one block of memory, so that a
// scan reads them as one stream however the records came in (at start-up
// or ingested while running) rather than hopping between allocations
// (docs/benchmarks.md).
//
// Each window is a row of stride() values of T; a record, known by its slot
// 0, 1, 2, ... in the order of append(), owns consecutive rows. A record
// given new rows (assign()) gets them at the end of the block, leaving a
// hole where its old ones were, and so does a removed one; reserve() closes
// the holes once they are a quarter of the block, moving every record down.
//
// Memory: stride() × sizeof(T) bytes per row and 8 bytes per record, plus
// the holes (at most a third of the rows in use) and the room reserved
// ahead (the block grows by half when full).
//
// Not thread-safe: the owner serialises writes with reads.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_WINDOW_BLOCK_H_
#define OSTRIVANE_VECTORSTORE_INDEX_WINDOW_BLOCK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace ostrivane::vectorstore {

template <typename T>
class WindowBlock {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // An empty block of rows of `stride` (at least 1) values.
  explicit WindowBlock(std::size_t stride) : stride_(std::max<std::size_t>(1, stride)) {}

  std::size_t stride() const { return stride_; }

  // Number of records.
  std::size_t size() const { return places_.size(); }

  // Number of rows of all records, holes excepted.
  std::size_t rows() const { return live_rows_; }

  // The rows of the record in `slot` (< size()), row after row.
  std::span<const T> rows(std::size_t slot) const {
    const Place place = places_[slot];
    return {values_.data() + place.first * stride_, place.count * stride_};
  }

  // The slots a search ranks: those of `among` (ascending, each < size()),
  // or every slot, written to `every`; and their rows in all. O(M) for the
  // M slots.
  std::span<const std::size_t> ranked(std::optional<std::span<const std::size_t>> among,
                                      std::vector<std::size_t>& every,
                                      std::size_t& rows_ranked) const {
    if (!among) {
      every.resize(places_.size());
      std::iota(every.begin(), every.end(), std::size_t{0});
      rows_ranked = live_rows_;
      return every;
    }
    rows_ranked = 0;
    for (const std::size_t slot : *among) rows_ranked += places_[slot].count;
    return *among;
  }

  // Makes room for `records` more records and `rows` more rows (appended or
  // assigned), so that append() and assign() within them cannot fail;
  // closes the holes first when they are a quarter of the block. O(R) when
  // it compacts or grows the block. Throws std::bad_alloc.
  void reserve(std::size_t records, std::size_t rows) {
    if (places_.capacity() < places_.size() + records) {
      places_.reserve(std::max(places_.size() + records, places_.capacity() * 2));
    }
    const std::size_t used = values_.size() / stride_;
    if ((used + rows) * stride_ <= values_.capacity()) return;
    if ((used - live_rows_) * 4 >= used && used > 0) compact();
    const std::size_t needed = values_.size() / stride_ + rows;
    if (needed * stride_ <= values_.capacity()) return;
    // Grown by half, not doubled: the block is the largest allocation of a
    // large collection.
    const std::size_t capacity = values_.capacity() / stride_;
    values_.reserve(std::max(needed, capacity + capacity / 2) * stride_);
  }

  // Appends a record of `rows` (a whole number of rows); its slot is the
  // size() before the call. Throws std::bad_alloc, but never within room
  // made by reserve().
  void append(std::span<const T> rows) {
    reserve(1, rows.size() / stride_);
    places_.push_back(put(rows));
  }

  // Replaces the rows of the record in `slot` (< size()) with `rows`.
  // Throws std::bad_alloc, but never within room made by reserve().
  void assign(std::size_t slot, std::span<const T> rows) {
    reserve(0, rows.size() / stride_);
    live_rows_ -= places_[slot].count;
    places_[slot] = put(rows);
  }

  // Removes the record in `slot` (< size()); the records after it move down
  // one slot. O(N - slot).
  void erase(std::size_t slot) noexcept {
    live_rows_ -= places_[slot].count;
    places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(slot));
  }

 private:
  struct Place {
    std::uint32_t first;
    std::uint32_t count;
  };

  // Copies `rows` to the end of the block, which has room for them.
  Place put(std::span<const T> rows) {
    const Place place{static_cast<std::uint32_t>(values_.size() / stride_),
                      static_cast<std::uint32_t>(rows.size() / stride_)};
    values_.insert(values_.end(), rows.begin(), rows.end());
    live_rows_ += place.count;
    return place;
  }

  // Moves every record's rows down over the holes, in the order they lie,
  // so that none moves over rows yet to move.
  void compact() {
    std::vector<std::size_t> order(places_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return places_[a].first < places_[b].first; });
    std::size_t next = 0;
    for (const std::size_t slot : order) {
      Place& place = places_[slot];
      std::memmove(values_.data() + next * stride_, values_.data() + place.first * stride_,
                   place.count * stride_ * sizeof(T));
      place.first = static_cast<std::uint32_t>(next);
      next += place.count;
    }
    values_.resize(next * stride_);
  }

  std::size_t stride_;
  std::size_t live_rows_ = 0;
  std::vector<T> values_;
  std::vector<Place> places_;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_WINDOW_BLOCK_H_
