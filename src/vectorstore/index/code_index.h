// The windows of every record of a collection as one-bit codes, and the
// search over them for collections too large to scan in half precision.
//
// A window x (dimension() floats, about unit length) is kept as the signs of
// its values, s = sign(x), one bit each, and one scalar, |x|^2 / |x|_1. The
// estimate of the dot product of a query q with x is <q, s> |x|^2 / |x|_1,
// the projection of q on the sign vector scaled so that it equals <q, x>
// when q is x itself (RaBitQ's estimator without its rotation, which
// measured no better on clustered windows). It is computed from q's floats,
// or from q rounded to 256 levels by the fastest kernel: an asymmetric
// estimate, whose error is nearly that of the code alone.
//
// nearest() scans every code, keeps each record's best estimated window,
// takes the `candidates` records with the best estimates and ranks those
// again from their float windows with nearest_rows(). Every distance it
// returns is therefore exact, and so is the order among the records
// returned; what can differ from a float scan of every window is which
// records are returned: a record whose estimate falls below those of the
// candidates is missed. 200 candidates give the float scan's 10 nearest
// with a recall of 0.994 among 10,000 real conversations embedded by the
// model, 1.000 among 100,000 records of 24 clustered windows and 0.93 among
// 10,000 of those (see the README).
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vectorstore/index/window_block.h"
#include "vectorstore/index/window_index.h"

namespace ostrivane::vectorstore {

class CodeIndex {
 public:
  // The codes of one record's windows, made before they go in the index so
  // that putting them there allocates nothing.
  class Codes {
   public:
    // Encodes `windows`, row after row: a non-zero multiple of `dimension`
    // finite floats. Throws std::bad_alloc.
    Codes(std::span<const float> windows, std::size_t dimension);

    // The codes as bytes() gave them; throws std::invalid_argument when
    // `bytes` is not a non-zero whole number of windows' codes of
    // `dimension`.
    static Codes from_bytes(std::span<const std::byte> bytes, std::size_t dimension);

    // The codes as a blob: for each window its sign bits, then its scalar,
    // in the machine's byte order, row_bytes() a window. Valid while the
    // Codes live.
    std::span<const std::byte> bytes() const;

    std::size_t windows() const { return count_; }

   private:
    friend class CodeIndex;
    Codes() = default;
    std::vector<std::uint8_t> rows_;
    std::size_t count_ = 0;
  };

  // Bytes of sign bits per window of `dimension` floats: a whole number of
  // 16-bit words, so that a scan can take them 16 values at a time.
  static std::size_t code_bytes(std::size_t dimension) { return (dimension + 15) / 16 * 2; }

  // Bytes per window in all: its sign bits and its scalar.
  static std::size_t row_bytes(std::size_t dimension) {
    return code_bytes(dimension) + sizeof(float);
  }

  // An empty index of windows of `dimension` (at least 1) floats.
  explicit CodeIndex(std::size_t dimension);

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
  void append(const Codes& codes);

  // Replaces the codes of the record in `slot` (< size()). Throws
  // std::bad_alloc, but never within room made by reserve().
  void assign(std::size_t slot, const Codes& codes);

  // Removes the record in `slot` (< size()); the records after it move down
  // one slot. O(N - slot).
  void erase(std::size_t slot) noexcept;

  // The `n` records nearest to `query` (dimension() finite floats) among the
  // `candidates` (at least n) with the best estimates, as the file comment
  // says: nearest first, at their exact distance and nearest window from
  // `exact_windows`, records at equal distance in slot order. With `among`
  // (slots ascending, each < size()), only those records are ranked. Empty
  // for n <= 0.
  //
  // O(W·b) for the W windows of the ranked records and b bytes of code per
  // window, shared among the cores when W is large, plus O(N) for the N
  // ranked records, plus O(C·w·d) for the C candidates of w windows each,
  // whose float windows `exact_windows` reads: C calls.
  std::vector<WindowIndex::Match> nearest(
      std::span<const float> query, std::int64_t n, std::size_t candidates,
      const WindowIndex::ExactWindows& exact_windows,
      std::optional<std::span<const std::size_t>> among = std::nullopt) const;

  // For testing, as WindowIndex's: "avx512bw" (the query in 8 bits),
  // "avx512" and "portable" (the query's floats).
  static std::vector<std::string> scan_kernels();
  static void use_scan_kernel(std::string_view name);

 private:
  std::size_t dimension_;
  std::size_t bytes_;  // code_bytes(dimension_)
  WindowBlock<std::uint8_t> block_;  // row_bytes(dimension_) a window
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_CODE_INDEX_H_
