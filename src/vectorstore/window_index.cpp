#include "vectorstore/window_index.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace ostrivane::vectorstore {
namespace {

// Unit roundoff of half precision: rounding a normal value moves it by at
// most this fraction of itself.
constexpr double HALF_ROUNDING = 1.0 / 2048.0;

// Rounding a value below the smallest normal half (2^-14) moves it by at most
// half the spacing of subnormal halves, 2^-25.
constexpr double SUBNORMAL_ROUNDING = 1.0 / 33554432.0;

// Unit roundoff of float.
constexpr double FLOAT_ROUNDING = 1.0 / 16777216.0;

// A scan is split among threads only in parts of at least this many windows
// (some milliseconds of work at 384 dimensions).
constexpr std::size_t WINDOWS_PER_PART = 32768;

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

float from_half(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  const std::uint32_t fraction = half & 0x3ffu;
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(fraction), -24);
    return sign ? -magnitude : magnitude;
  }
  const std::uint32_t bits =
      sign | (exponent == 31 ? 0x7f800000u : (exponent + 112) << 23) | (fraction << 13);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

float dot_halves_portable(const std::uint16_t* halves, const float* query, std::size_t d) {
  float dot = 0.0f;
  for (std::size_t j = 0; j < d; ++j) dot += from_half(halves[j]) * query[j];
  return dot;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,f16c,fma"))) float dot_halves_f16c(const std::uint16_t* halves,
                                                                const float* query,
                                                                std::size_t d) {
  __m256 low = _mm256_setzero_ps();
  __m256 high = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 16 <= d; j += 16) {
    const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + j)));
    const __m256 b =
        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + j + 8)));
    low = _mm256_fmadd_ps(a, _mm256_loadu_ps(query + j), low);
    high = _mm256_fmadd_ps(b, _mm256_loadu_ps(query + j + 8), high);
  }
  const __m256 sum = _mm256_add_ps(low, high);
  const __m128 half_sum = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, half_sum);
  float dot = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  return dot + dot_halves_portable(halves + j, query + j, d - j);
}

bool has_f16c() {
  static const bool present = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") &&
                              __builtin_cpu_supports("fma");
  return present;
}
#endif

float dot_halves(const std::uint16_t* halves, const float* query, std::size_t d) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_f16c()) return dot_halves_f16c(halves, query, d);
#endif
  return dot_halves_portable(halves, query, d);
}

}  // namespace

WindowIndex::WindowIndex(std::size_t dimension) : dimension_(std::max<std::size_t>(1, dimension)) {}

WindowIndex::Halves::Halves(std::span<const float> windows, std::size_t dimension)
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

void WindowIndex::reserve(std::size_t records) {
  if (records_.capacity() < records) records_.reserve(std::max(records, records_.capacity() * 2));
}

void WindowIndex::append(Halves windows) {
  reserve(records_.size() + 1);
  max_norm_ = std::max(max_norm_, windows.max_norm_);
  window_count_ += windows.values_.size() / dimension_;
  records_.push_back(std::move(windows));
}

void WindowIndex::assign(std::size_t slot, Halves windows) noexcept {
  max_norm_ = std::max(max_norm_, windows.max_norm_);
  window_count_ -= records_[slot].values_.size() / dimension_;
  window_count_ += windows.values_.size() / dimension_;
  records_[slot] = std::move(windows);
}

void WindowIndex::erase(std::size_t slot) noexcept {
  // max_norm_ stays: a bound over more windows than are left is still a bound.
  window_count_ -= records_[slot].values_.size() / dimension_;
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(slot));
}

void WindowIndex::best_dots(const float* query, std::size_t first, std::size_t last,
                            float* best) const {
  for (std::size_t slot = first; slot < last; ++slot) {
    const std::vector<std::uint16_t>& halves = records_[slot].values_;
    float top = -HUGE_VALF;
    for (std::size_t i = 0; i < halves.size(); i += dimension_) {
      top = std::max(top, dot_halves(halves.data() + i, query, dimension_));
    }
    best[slot] = top;
  }
}

std::vector<RowDistance> WindowIndex::nearest(std::span<const float> query, std::int64_t n,
                                              const ExactWindows& exact_windows) const {
  const std::size_t count = records_.size();
  if (n <= 0 || count == 0) return {};
  const std::size_t keep = std::min(count, static_cast<std::size_t>(n));

  // Approximate best dot product of every record, the scan split among the
  // cores when it is large; each record's value does not depend on the split.
  std::vector<float> best(count);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::clamp<std::size_t>(window_count_ / WINDOWS_PER_PART, 1, cores);
  {
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < parts; ++part) {
      helpers.emplace_back([&, part] {
        best_dots(query.data(), count * part / parts, count * (part + 1) / parts, best.data());
      });
    }
    best_dots(query.data(), 0, count / parts, best.data());
  }

  // The bound on |approximate - float dot| of the file comment, with 1% to
  // spare for the rounding of this very computation.
  double query_norm = 0.0;
  for (const float q : query) query_norm += static_cast<double>(q) * q;
  query_norm = std::sqrt(query_norm);
  const double d = static_cast<double>(dimension_);
  const double float_sum = d * FLOAT_ROUNDING / (1.0 - d * FLOAT_ROUNDING);
  const double bound =
      query_norm * (max_norm_ * (HALF_ROUNDING + 2.0 * float_sum) + std::sqrt(d) * SUBNORMAL_ROUNDING) *
      1.01;

  // At least `keep` records have a float dot of at least threshold - bound,
  // so a record whose float dot could reach the keep-th largest has an
  // approximate one of at least threshold - 2 * bound.
  std::vector<float> sorted = best;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                   sorted.end(), std::greater<>());
  const double cut = static_cast<double>(sorted[keep - 1]) - 2.0 * bound;

  std::vector<RowDistance> ranked;
  for (std::size_t slot = 0; slot < count; ++slot) {
    if (static_cast<double>(best[slot]) < cut) continue;
    const std::vector<float> windows = exact_windows(slot);
    ranked.push_back({slot, nearest_rows(windows, query, 1).at(0).distance});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const RowDistance& a, const RowDistance& b) {
    return a.distance < b.distance;
  });
  ranked.resize(keep);
  return ranked;
}

}  // namespace ostrivane::vectorstore
