// The windows of every record of a collection, held in memory as 16-bit
// floats, and the exact search over them.
//
// A record is known by its slot, 0, 1, 2, ... in the order records were
// appended, and owns one or more windows: unit vectors of dimension()
// floats. Its distance to a query is the smallest cosine distance, 1 - dot
// product, between the query and any of its windows.
//
// Memory: each window costs 2 bytes per dimension (768 bytes at 384), in one
// WindowBlock for all records, with its holes and bookkeeping.
//
// Exactness: the windows are kept in IEEE half precision, whose rounding
// moves a unit vector by at most 2^-11 of its length (plus 2^-25 per value
// for the tiniest values), so by Cauchy-Schwarz a dot product with the query
// changes by at most |query| times that; float summation adds at most
// 384 units of float rounding on either side. nearest() scans the 16-bit
// windows, keeps every record whose approximate distance could, within
// twice that bound, still be among the n nearest, and ranks those again from
// their float windows with nearest_rows(). The answer is therefore exactly
// what a float scan of every window with nearest_rows() gives: the same
// records in the same order with the same distances.
//
// Not thread-safe: the owner serialises writes with reads; concurrent
// nearest() calls are fine.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_WINDOW_INDEX_H_
#define OSTRIVANE_VECTORSTORE_INDEX_WINDOW_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vectorstore/index/nearest_rows.h"
#include "vectorstore/index/window_block.h"

namespace ostrivane::vectorstore {

class WindowIndex {
 public:
  // The windows of one record in half precision, made before they go into
  // the index so that putting them there allocates nothing.
  class Halves {
   public:
    // Converts `windows`, row after row: a non-zero multiple of `dimension`
    // floats, each row of length about 1. Throws std::bad_alloc.
    Halves(std::span<const float> windows, std::size_t dimension);

   private:
    friend class WindowIndex;
    std::vector<std::uint16_t> values_;
    double max_norm_ = 0.0;  // the largest length of a row before rounding
  };

  // An empty index of windows of `dimension` (at least 1) floats.
  explicit WindowIndex(std::size_t dimension);

  std::size_t dimension() const { return dimension_; }

  // Number of records.
  std::size_t size() const { return block_.size(); }

  // Number of windows over all records.
  std::size_t windows() const { return block_.rows(); }

  // Makes room for `records` more records and `windows` more windows
  // (appended or assigned), so that append() and assign() within them
  // cannot fail, as WindowBlock::reserve() says. Throws std::bad_alloc.
  void reserve(std::size_t records, std::size_t windows);

  // Appends a record; its slot is the size() before the call. Throws
  // std::bad_alloc, but never within room made by reserve().
  void append(const Halves& windows);

  // Replaces the windows of the record in `slot` (< size()). Throws
  // std::bad_alloc, but never within room made by reserve().
  void assign(std::size_t slot, const Halves& windows);

  // Removes the record in `slot` (< size()) with all its windows; the
  // records after it move down one slot. O(N - slot).
  void erase(std::size_t slot) noexcept;

  // The float windows of a record, row after row, as they were converted;
  // the store reads them from its database. May throw; the exception leaves
  // nearest().
  using ExactWindows = std::function<std::vector<float>(std::size_t slot)>;

  // A record among the nearest: its slot, the distance of its nearest
  // window and that window's place among the record's windows (the first of
  // them at equal distance).
  struct Match {
    std::size_t slot;
    std::size_t window;
    double distance;
  };

  // The `keep` records nearest to `query` among `candidates` (slots
  // ascending), by their float windows read through `exact_windows`, one
  // call each: nearest first, records at equal distance in slot order.
  // O(C·w·d) for C candidates of w windows.
  static std::vector<Match> rank_exactly(std::span<const float> query,
                                         std::span<const std::size_t> candidates,
                                         std::size_t keep, const ExactWindows& exact_windows);

  // The `n` records nearest to `query` (dimension() finite floats), nearest
  // first; records at equal distance in slot order. With `among` (slots
  // ascending, each < size()), only those records are ranked, as if they
  // were the only ones. Empty for n <= 0, every record ranked when n is at
  // least their number. The answer is that of nearest_rows() over every
  // float window of the ranked records (see the file comment);
  // `exact_windows` is called once for each record that might be among the
  // n: n records, plus those within about 1e-3 of the n-th nearest.
  //
  // O(W·d) for the W windows of the ranked records, shared among the cores
  // when W is large, plus O(N) for the N ranked records, plus reading the
  // candidates' float windows.
  std::vector<Match> nearest(std::span<const float> query, std::int64_t n,
                             const ExactWindows& exact_windows,
                             std::optional<std::span<const std::size_t>> among = std::nullopt) const;

  // For testing.
  //
  // The names of the scan's kernels this processor runs, the fastest (the
  // one in use from the start) first: "avx512", "f16c", "portable".
  static std::vector<std::string> scan_kernels();
  // Makes every index of the process scan with the kernel of that name.
  // Throws std::invalid_argument for a name scan_kernels() does not give.
  // Not to be called while a scan runs.
  static void use_scan_kernel(std::string_view name);

 private:
  // The largest approximate dot product of `query` with the windows of each
  // record of slots[first, last), into best[first, last).
  void best_dots(const float* query, const std::size_t* slots, std::size_t first, std::size_t last,
                 float* best) const;

  std::size_t dimension_;
  double max_norm_ = 0.0;  // the largest length of any window put in
  WindowBlock<std::uint16_t> block_;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_WINDOW_INDEX_H_
