// The windows of one record in IEEE half precision, the form the exact tier
// (WindowIndex) keeps, made before a write so that putting them in the
// index allocates nothing.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_HALF_WINDOWS_H_
#define OSTRIVANE_VECTORSTORE_INDEX_HALF_WINDOWS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrivane::vectorstore {

class HalfWindows {
 public:
  // Converts `windows`, row after row, rounding to nearest, ties to even: a
  // non-zero multiple of `dimension` floats, each row of length about 1.
  // Throws std::bad_alloc.
  HalfWindows(std::span<const float> windows, std::size_t dimension);

  // The halves, row after row. Valid while this lives.
  std::span<const std::uint16_t> values() const { return values_; }

  // The largest length of a row before rounding: what bounds the error of
  // a dot product with the halves.
  double max_norm() const { return max_norm_; }

 private:
  std::vector<std::uint16_t> values_;
  double max_norm_ = 0.0;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_HALF_WINDOWS_H_
