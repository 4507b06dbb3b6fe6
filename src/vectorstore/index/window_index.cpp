#include "vectorstore/index/window_index.h"

// GCC 12 warns that its own AVX-512 intrinsics read an uninitialised value
// (the "undefined" vectors they start from); nothing here reads one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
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

// The kernels this processor runs, the fastest first.
KernelRegistry<BestDot>& registry() {
  static KernelRegistry<BestDot> kernels([] {
    std::vector<KernelRegistry<BestDot>::Named> runnable;
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx512f")) runnable.push_back({"avx512", best_dot_avx512});
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") &&
        __builtin_cpu_supports("fma")) {
      runnable.push_back({"f16c", best_dot_one_by_one<dot_halves_f16c>});
    }
#endif
    runnable.push_back({"portable", best_dot_one_by_one<dot_halves_portable>});
    return runnable;
  }());
  return kernels;
}

}  // namespace

WindowIndex::WindowIndex(std::size_t dimension)
    : BlockTier(std::max<std::size_t>(1, dimension)), dimension_(block_.stride()) {}

const HalfWindows& WindowIndex::halves_of(const RecordWindows& windows) {
  if (!windows.halves) throw std::invalid_argument("the exact tier needs the halves of a record");
  return *windows.halves;
}

void WindowIndex::append(const RecordWindows& windows) {
  const HalfWindows& halves = halves_of(windows);
  block_.append(halves.values());
  max_norm_ = std::max(max_norm_, halves.max_norm());
}

void WindowIndex::assign(std::size_t slot, const RecordWindows& windows) {
  const HalfWindows& halves = halves_of(windows);
  block_.assign(slot, halves.values());
  max_norm_ = std::max(max_norm_, halves.max_norm());
}

ScanKernels& WindowIndex::scan_kernels() {
  return registry();
}

std::vector<float> WindowIndex::scores(std::span<const float> query,
                                       std::span<const std::size_t> slots,
                                       std::size_t windows) const {
  // Approximate best dot product of every ranked record, the scan split
  // among the cores when it is large; each record's value does not depend on
  // the split.
  const BestDot best_dot = registry().in_use();
  std::vector<float> best(slots.size());
  run_in_parts(slots.size(), windows, WINDOWS_PER_PART, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const std::span<const std::uint16_t> rows = block_.rows(slots[i]);
      best[i] = best_dot(rows.data(), rows.size() / dimension_, query.data(), dimension_);
    }
  });
  return best;
}

std::vector<std::size_t> WindowIndex::shortlist(std::span<const float> query,
                                                std::span<const float> scores,
                                                std::span<const std::size_t> slots,
                                                std::size_t keep) const {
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
  std::vector<float> sorted(scores.begin(), scores.end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                   sorted.end(), std::greater<>());
  const double cut = static_cast<double>(sorted[keep - 1]) - 2.0 * bound;

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (static_cast<double>(scores[i]) >= cut) candidates.push_back(slots[i]);
  }
  return candidates;
}

}  // namespace ostrivane::vectorstore
