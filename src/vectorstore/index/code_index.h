// The compact tier of search: the windows of every record of a collection
// as one-bit codes, and the search over them for collections too large to
// scan in half precision.
//
// Records, windows and distances are as WindowTier says; the tier keeps the
// codes of a record's windows (RecordWindows::codes). A window x
// (dimension() floats, about unit length) is kept as the signs of its
// values, s = sign(x), one bit each, and one scalar, |x|^2 / |x|_1. The
// estimate of the dot product of a query q with x is <q, s> |x|^2 / |x|_1,
// the projection of q on the sign vector scaled so that it equals <q, x>
// when q is x itself (RaBitQ's estimator without its rotation, which
// docs/benchmarks.md compares). It is computed from q's floats,
// or from q rounded to 256 levels by the fastest kernel: an asymmetric
// estimate, whose error is nearly that of the code alone.
//
// nearest() scans every code, keeps each record's best estimated window,
// shortlists the candidates(n) records with the best estimates and ranks
// those again from their float windows with nearest_rows(). Every distance
// it returns is therefore exact, and so is the order among the records
// returned; what can differ from a float scan of every window is which
// records are returned: a record whose estimate falls below those of the
// candidates is missed; docs/benchmarks.md gives the recall of the float
// scan's nearest that candidates(n) reaches. A search costs O(W·b) for the W windows
// of the ranked records and b bytes of code per window, plus candidates(n)
// calls of `exact_windows` and O(C·w·d) for the C candidates of w windows.
//
// Memory: (dimension() / 8 rounded up to 2 bytes) + 4 bytes per window
// (52 at 384), in one WindowBlock for all records, with its holes and
// bookkeeping.
//
// Not thread-safe: the owner serialises writes with reads; concurrent
// nearest() calls are fine.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_CODE_INDEX_H_
#define OSTRIVANE_VECTORSTORE_INDEX_CODE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vectorstore/index/block_tier.h"
#include "vectorstore/index/scan_kernels.h"

namespace ostrivane::vectorstore {

class CodeIndex final : public BlockTier<std::uint8_t> {
 public:
  // The codes of one record's windows, as this tier keeps them.
  using Codes = WindowCodes;

  // Records ranked again from their float windows for a search of n: the
  // candidates whose estimates are best, at least n.
  static std::size_t candidates(std::int64_t n);

  // An empty index of windows of `dimension` (at least 1) floats.
  explicit CodeIndex(std::size_t dimension);

  std::size_t dimension() const override { return dimension_; }

  // The codes of `windows`; never throws std::invalid_argument, as every
  // RecordWindows has its codes.
  void append(const RecordWindows& windows) override;
  void assign(std::size_t slot, const RecordWindows& windows) override;

  // The scan's kernels this processor runs, for every index of the process:
  // "avx512bw" (the query in 8 bits), "avx512" and "portable" (the query's
  // floats).
  static ScanKernels& scan_kernels();

 private:
  std::vector<float> scores(std::span<const float> query, std::span<const std::size_t> slots,
                            std::size_t windows) const override;
  std::vector<std::size_t> shortlist(std::span<const float> query, std::span<const float> scores,
                                     std::span<const std::size_t> slots,
                                     std::size_t keep) const override;

  std::size_t dimension_;
  std::size_t bytes_;  // WindowCodes::code_bytes(dimension_)
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_CODE_INDEX_H_
