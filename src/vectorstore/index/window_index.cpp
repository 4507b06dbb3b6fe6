#include "vectorstore/index/window_index.h"

// GCC 12 warns that its own AVX-512 intrinsics read an uninitialised value
// (the "undefined" vectors they start from); nothing here reads one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/parallel_parts.h"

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

// The dot products of `query` with the K consecutive windows of d halves at
// `row`, AVX-512 converting 16 halves an instruction; the K windows share
// each load of the query.
template <std::size_t K>
__attribute__((target("avx512f"))) void dots_avx512(const std::uint16_t* row, const float* query,
                                                    std::size_t d, float* dots) {
  constexpr std::size_t LANES = 16;
  const std::size_t whole = d - d % LANES;
  __m512 sums[K];
  for (__m512& sum : sums) sum = _mm512_setzero_ps();
  for (std::size_t j = 0; j < whole; j += LANES) {
    const __m512 q = _mm512_loadu_ps(query + j);
    for (std::size_t k = 0; k < K; ++k) {
      const std::uint16_t* at = row + k * d + j;
      // The next K windows, read while these are summed.
      _mm_prefetch(reinterpret_cast<const char*>(at + K * d), _MM_HINT_T0);
      const __m512 values =
          _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
      sums[k] = _mm512_fmadd_ps(values, q, sums[k]);
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    dots[k] = _mm512_reduce_add_ps(sums[k]) +
              dot_halves_portable(row + k * d + whole, query + whole, d - whole);
  }
}

// The largest dot product of `query` with `windows` consecutive windows of
// d halves, four windows at a time.
__attribute__((target("avx512f"))) float best_dot_avx512(const std::uint16_t* halves,
                                                         std::size_t windows, const float* query,
                                                         std::size_t d) {
  float top = -HUGE_VALF;
  float dots[4];
  std::size_t w = 0;
  for (; w + 4 <= windows; w += 4) {
    dots_avx512<4>(halves + w * d, query, d, dots);
    top = std::max({top, dots[0], dots[1], dots[2], dots[3]});
  }
  for (; w < windows; ++w) {
    dots_avx512<1>(halves + w * d, query, d, dots);
    top = std::max(top, dots[0]);
  }
  return top;
}

#endif

// The largest dot product of `query` with `windows` consecutive windows of d
// halves.
using BestDot = float (*)(const std::uint16_t* halves, std::size_t windows, const float* query,
                          std::size_t d);

template <float (*DOT)(const std::uint16_t*, const float*, std::size_t)>
float best_dot_one_by_one(const std::uint16_t* halves, std::size_t windows, const float* query,
                          std::size_t d) {
  float top = -HUGE_VALF;
  for (std::size_t w = 0; w < windows; ++w) top = std::max(top, DOT(halves + w * d, query, d));
  return top;
}

struct ScanKernel {
  const char* name;
  BestDot best_dot;
};

// The kernels this processor runs, the fastest first.
std::vector<ScanKernel> runnable_kernels() {
  std::vector<ScanKernel> kernels;
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", best_dot_avx512});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") &&
      __builtin_cpu_supports("fma")) {
    kernels.push_back({"f16c", best_dot_one_by_one<dot_halves_f16c>});
  }
#endif
  kernels.push_back({"portable", best_dot_one_by_one<dot_halves_portable>});
  return kernels;
}

std::atomic<BestDot> chosen_best_dot{runnable_kernels().front().best_dot};

}  // namespace

WindowIndex::WindowIndex(std::size_t dimension)
    : dimension_(std::max<std::size_t>(1, dimension)), block_(dimension_) {}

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

void WindowIndex::reserve(std::size_t records, std::size_t windows) {
  block_.reserve(records, windows);
}

void WindowIndex::append(const Halves& windows) {
  block_.append(windows.values_);
  max_norm_ = std::max(max_norm_, windows.max_norm_);
}

void WindowIndex::assign(std::size_t slot, const Halves& windows) {
  block_.assign(slot, windows.values_);
  max_norm_ = std::max(max_norm_, windows.max_norm_);
}

void WindowIndex::erase(std::size_t slot) noexcept {
  // max_norm_ stays: a bound over more windows than are left is still a bound.
  block_.erase(slot);
}

std::vector<std::string> WindowIndex::scan_kernels() {
  std::vector<std::string> names;
  for (const ScanKernel& kernel : runnable_kernels()) names.emplace_back(kernel.name);
  return names;
}

void WindowIndex::use_scan_kernel(std::string_view name) {
  for (const ScanKernel& kernel : runnable_kernels()) {
    if (kernel.name == name) {
      chosen_best_dot = kernel.best_dot;
      return;
    }
  }
  throw std::invalid_argument("no scan kernel " + std::string(name) + " on this processor");
}

void WindowIndex::best_dots(const float* query, const std::size_t* slots, std::size_t first,
                            std::size_t last, float* best) const {
  const BestDot best_dot = chosen_best_dot.load(std::memory_order_relaxed);
  for (std::size_t i = first; i < last; ++i) {
    const std::span<const std::uint16_t> rows = block_.rows(slots[i]);
    best[i] = best_dot(rows.data(), rows.size() / dimension_, query, dimension_);
  }
}

std::vector<WindowIndex::Match> WindowIndex::nearest(
    std::span<const float> query, std::int64_t n, const ExactWindows& exact_windows,
    std::optional<std::span<const std::size_t>> among) const {
  // Every record, or only those of `among`: the scan, the cut and the final
  // ranking below see nothing else, so the exactness argument of the file
  // comment holds for the ranked records as for the whole index.
  std::vector<std::size_t> every;
  std::size_t windows = 0;
  const std::span<const std::size_t> slots = block_.ranked(among, every, windows);
  const std::size_t count = slots.size();
  if (n <= 0 || count == 0) return {};
  const std::size_t keep = std::min(count, static_cast<std::size_t>(n));

  // Approximate best dot product of every ranked record, the scan split
  // among the cores when it is large; each record's value does not depend on
  // the split.
  std::vector<float> best(count);
  run_in_parts(count, windows, WINDOWS_PER_PART, [&](std::size_t first, std::size_t last) {
    best_dots(query.data(), slots.data(), first, last, best.data());
  });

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

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<double>(best[i]) >= cut) candidates.push_back(slots[i]);
  }
  return rank_exactly(query, candidates, keep, exact_windows);
}

std::vector<WindowIndex::Match> WindowIndex::rank_exactly(std::span<const float> query,
                                                          std::span<const std::size_t> candidates,
                                                          std::size_t keep,
                                                          const ExactWindows& exact_windows) {
  std::vector<Match> ranked;
  ranked.reserve(candidates.size());
  for (const std::size_t slot : candidates) {
    const RowDistance nearest_window = nearest_rows(exact_windows(slot), query, 1).at(0);
    ranked.push_back({slot, nearest_window.row, nearest_window.distance});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Match& a, const Match& b) { return a.distance < b.distance; });
  ranked.resize(std::min(keep, ranked.size()));
  return ranked;
}

}  // namespace ostrivane::vectorstore
