#include "vectorstore/index/half_windows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrivane::vectorstore {
namespace {

// Rounds to the nearest half, ties to even. Values are finite and far below
// the largest half, 65504, in unit vectors.
std::uint16_t to_half(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  bits &= 0x7fffffffu;
  if (bits >= 0x47800000u) return sign | 0x7c00u;  // 65536 and beyond: infinity
  if (bits < 0x38800000u) {
    // Below 2^-14 the half is subnormal, a multiple of 2^-24: scaling by 2^24
    // is exact and nearbyint rounds ties to even.
    float magnitude;
    std::memcpy(&magnitude, &bits, sizeof magnitude);
    return sign | static_cast<std::uint16_t>(std::nearbyint(magnitude * 16777216.0f));
  }
  // Rebias the exponent (127 to 15) and keep 10 of the 23 fraction bits; a
  // carry out of the fraction correctly bumps the exponent.
  std::uint32_t half = (bits - 0x38000000u) >> 13;
  const std::uint32_t dropped = bits & 0x1fffu;
  if (dropped > 0x1000u || (dropped == 0x1000u && (half & 1u))) ++half;
  return sign | static_cast<std::uint16_t>(half);
}

}  // namespace

HalfWindows::HalfWindows(std::span<const float> windows, std::size_t dimension)
    : values_(windows.size()) {
  for (std::size_t i = 0; i < windows.size(); i += dimension) {
    double norm = 0.0;
    for (std::size_t j = i; j < i + dimension && j < windows.size(); ++j) {
      norm += static_cast<double>(windows[j]) * windows[j];
      values_[j] = to_half(windows[j]);
    }
    max_norm_ = std::max(max_norm_, std::sqrt(norm));
  }
}

}  // namespace ostrivane::vectorstore
