// The exact tier of search: the windows of every record of a collection held
// in memory as 16-bit floats, and the exact search over them.
//
// Records, windows and distances are as WindowTier says; the tier keeps the
// halves of a record's windows (RecordWindows::halves).
//
// Memory: each window costs 2 bytes per dimension (768 bytes at 384), in one
// WindowBlock for all records, with its holes and bookkeeping.
//
// Exactness: the windows are kept in IEEE half precision, whose rounding
// moves a unit vector by at most 2^-11 of its length (plus 2^-25 per value
// for the tiniest values), so by Cauchy-Schwarz a dot product with the query
// changes by at most |query| times that; float summation adds at most
// 384 units of float rounding on either side. nearest() scans the 16-bit
// windows, shortlists every record whose approximate distance could, within
// twice that bound, still be among the n nearest, and ranks those again from
// their float windows with nearest_rows(). The answer is therefore exactly
// what a float scan of every window with nearest_rows() gives: the same
// records in the same order with the same distances. `exact_windows` is
// called once for each record that might be among the n: n records, plus
// those within about 1e-3 of the n-th nearest. A search costs O(W·d) for the
// W windows of the ranked records, plus reading the shortlist's float
// windows.
//
// Not thread-safe: the owner serialises writes with reads; concurrent
// nearest() calls are fine.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_WINDOW_INDEX_H_
#define OSTRIVANE_VECTORSTORE_INDEX_WINDOW_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vectorstore/index/block_tier.h"
#include "vectorstore/index/scan_kernels.h"

namespace ostrivane::vectorstore {

class WindowIndex final : public BlockTier<std::uint16_t> {
 public:
  // An empty index of windows of `dimension` (at least 1) floats.
  explicit WindowIndex(std::size_t dimension);

  std::size_t dimension() const override { return dimension_; }

  // The halves of `windows`, which it must have (std::invalid_argument
  // otherwise, changing nothing).
  void append(const RecordWindows& windows) override;
  void assign(std::size_t slot, const RecordWindows& windows) override;

  // The scan's kernels this processor runs, for every index of the process:
  // "avx512", "f16c", "portable".
  static ScanKernels& scan_kernels();

 private:
  std::vector<float> scores(std::span<const float> query, std::span<const std::size_t> slots,
                            std::size_t windows) const override;
  std::vector<std::size_t> shortlist(std::span<const float> query, std::span<const float> scores,
                                     std::span<const std::size_t> slots,
                                     std::size_t keep) const override;

  // The halves of `windows`; throws std::invalid_argument when it has none.
  static const HalfWindows& halves_of(const RecordWindows& windows);

  std::size_t dimension_;
  // The largest length of any window put in. It stays when records go: a
  // bound over more windows than are left is still a bound.
  double max_norm_ = 0.0;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_WINDOW_INDEX_H_
