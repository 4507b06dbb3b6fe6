// The one-bit codes of one record's windows, the form the compact tier
// (CodeIndex) keeps and the store's codes table holds, made before a write
// so that putting them in the index allocates nothing.
//
// A window x (`dimension` floats, about unit length) is kept as the signs of
// its values, one bit each, and one scalar, |x|^2 / |x|_1, as code_index.h
// explains.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_WINDOW_CODES_H_
#define OSTRIVANE_VECTORSTORE_INDEX_WINDOW_CODES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrivane::vectorstore {

class WindowCodes {
 public:
  // Encodes `windows`, row after row: a non-zero multiple of `dimension`
  // finite floats. Throws std::bad_alloc.
  WindowCodes(std::span<const float> windows, std::size_t dimension);

  // The codes as bytes() gave them; throws std::invalid_argument when
  // `bytes` is not a non-zero whole number of windows' codes of
  // `dimension`.
  static WindowCodes from_bytes(std::span<const std::byte> bytes, std::size_t dimension);

  // Bytes of sign bits per window of `dimension` floats: a whole number of
  // 16-bit words, so that a scan can take them 16 values at a time.
  static std::size_t code_bytes(std::size_t dimension) { return (dimension + 15) / 16 * 2; }

  // Bytes per window in all: its sign bits and its scalar.
  static std::size_t row_bytes(std::size_t dimension) {
    return code_bytes(dimension) + sizeof(float);
  }

  // The codes as a blob: for each window its sign bits, then its scalar,
  // in the machine's byte order, row_bytes() a window. Valid while this
  // lives.
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(rows_)); }

  // The same bytes, as the index stores them.
  std::span<const std::uint8_t> rows() const { return rows_; }

  std::size_t windows() const { return count_; }

 private:
  WindowCodes() = default;
  std::vector<std::uint8_t> rows_;
  std::size_t count_ = 0;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_WINDOW_CODES_H_
