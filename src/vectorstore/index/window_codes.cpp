/*
 * Packs each window into a row of sign bits followed by a float, or takes such rows back from a
 * blob. Both ways set the rows and the window count together.
 */
#include "vectorstore/index/window_codes.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ostrivane::vectorstore {

WindowCodes::WindowCodes(std::span<const float> windows, std::size_t dimension) {
  const std::size_t bytes = code_bytes(dimension);
  const std::size_t stride = row_bytes(dimension);
  const std::size_t count = windows.size() / dimension;
  count_ = count;
  rows_.assign(count * stride, 0);
  for (std::size_t w = 0; w < count; ++w) {
    std::uint8_t* row = rows_.data() + w * stride;
    double l1 = 0.0;
    double l2 = 0.0;
    for (std::size_t j = 0; j < dimension; ++j) {
      const float x = windows[w * dimension + j];
      l1 += std::fabs(static_cast<double>(x));
      l2 += static_cast<double>(x) * x;
      // Value 10 sets bit 2 of byte 1. Positive zero sets its bit, negative zero does not, and
      // padding bits stay 0.
      if (!std::signbit(x)) row[j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
    }
    // A window of 3 and -4 gives 25 / 7, about 3.57; an all-zero one gets 0 instead of a division
    // by zero.
    const float scale = l1 > 0.0 ? static_cast<float>(l2 / l1) : 0.0f;
    std::memcpy(row + bytes, &scale, sizeof scale);
  }
}

WindowCodes WindowCodes::from_bytes(std::span<const std::byte> bytes, std::size_t dimension) {
  const std::size_t stride = row_bytes(dimension);
  // Empty input needs its own test, as 0 is a multiple of any stride.
  if (bytes.empty() || bytes.size() % stride != 0) {
    throw std::invalid_argument("codes of " + std::to_string(bytes.size()) +
                                " bytes, not a multiple of " + std::to_string(stride));
  }
  WindowCodes codes;
  codes.rows_.resize(bytes.size());
  std::memcpy(codes.rows_.data(), bytes.data(), bytes.size());
  codes.count_ = bytes.size() / stride;
  return codes;
}

}  // namespace ostrivane::vectorstore
