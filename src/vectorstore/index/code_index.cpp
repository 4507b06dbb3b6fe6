#include "vectorstore/index/code_index.h"

// GCC 12 warns that its own AVX-512 intrinsics read an uninitialised value
// (the "undefined" vectors they start from); nothing here reads one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "base/parallel_parts.h"

namespace ostrivane::vectorstore {
namespace {

// A scan is split among threads only in parts of at least this many windows
// (enough work to be worth a thread).
constexpr std::size_t WINDOWS_PER_PART = 65536;

// Candidates ranked again per result, and at least: each costs a read from
// the database, and these bring the recall of the 10 nearest that
// docs/benchmarks.md reports.
constexpr std::size_t CANDIDATES_PER_RESULT = 20;
constexpr std::size_t MIN_CANDIDATES = 200;

// The query as a scan reads it: its floats padded with zeros to the code's
// 16 values a word, their sum, and the tables of the portable kernel.
struct PreparedQuery {
  std::vector<float> padded;
  float sum = 0.0f;
  // For each byte of code, the sum of the query's values whose bits are set
  // in it, for all 256 bytes: 8 KiB per 8 dimensions.
  std::vector<float> byte_sums;
  // The query in 8 bits, value j = low + step * levels[j], padded with
  // zeros to 64 values a group: its rounding moves a sum by at most half a
  // step a value, far below the error of the codes.
  std::vector<std::uint8_t> levels;
  float low = 0.0f;
  float step = 0.0f;
};

// Sum of the query's values over the set bits of each of `count` codes of
// `bytes` bytes, one every `stride` bytes from `signs`, into `sums`.
using SetSums = void (*)(const PreparedQuery& query, const std::uint8_t* signs,
                         std::size_t bytes, std::size_t stride, std::size_t count, float* sums);

void set_sums_portable(const PreparedQuery& query, const std::uint8_t* signs, std::size_t bytes,
                       std::size_t stride, std::size_t count, float* sums) {
  const float* tables = query.byte_sums.data();
  for (std::size_t w = 0; w < count; ++w) {
    const std::uint8_t* code = signs + w * stride;
    // Four sums break the chain of additions.
    float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t b = 0;
    for (; b + 4 <= bytes; b += 4) {
      for (std::size_t k = 0; k < 4; ++k) part[k] += tables[(b + k) * 256 + code[b + k]];
    }
    for (; b < bytes; ++b) part[0] += tables[b * 256 + code[b]];
    sums[w] = (part[0] + part[1]) + (part[2] + part[3]);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Masked adds of the query's floats, 16 values a word; four codes share each
// load of the query.
__attribute__((target("avx512f"))) void set_sums_avx512(const PreparedQuery& query,
                                                        const std::uint8_t* signs,
                                                        std::size_t bytes, std::size_t stride,
                                                        std::size_t count, float* sums) {
  const float* q = query.padded.data();
  const std::size_t words = bytes / 2;
  std::size_t w = 0;
  for (; w + 4 <= count; w += 4) {
    const std::uint8_t* code = signs + w * stride;
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                     _mm512_setzero_ps()};
    for (std::size_t j = 0; j < words; ++j) {
      const __m512 values = _mm512_loadu_ps(q + 16 * j);
      for (std::size_t k = 0; k < 4; ++k) {
        std::uint16_t bits;
        std::memcpy(&bits, code + k * stride + 2 * j, sizeof bits);
        acc[k] = _mm512_mask_add_ps(acc[k], static_cast<__mmask16>(bits), acc[k], values);
      }
    }
    for (std::size_t k = 0; k < 4; ++k) sums[w + k] = _mm512_reduce_add_ps(acc[k]);
  }
  for (; w < count; ++w) {
    const std::uint8_t* code = signs + w * stride;
    __m512 acc = _mm512_setzero_ps();
    for (std::size_t j = 0; j < words; ++j) {
      std::uint16_t bits;
      std::memcpy(&bits, code + 2 * j, sizeof bits);
      acc = _mm512_mask_add_ps(acc, static_cast<__mmask16>(bits), acc,
                               _mm512_loadu_ps(q + 16 * j));
    }
    sums[w] = _mm512_reduce_add_ps(acc);
  }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The 8-bit query's levels selected by the sign bits 64 at a time and
// summed by SAD; the set bits counted on the side for the query's low end.
__attribute__((target("avx512f,avx512bw,popcnt"))) void set_sums_avx512bw(
    const PreparedQuery& query, const std::uint8_t* signs, std::size_t bytes, std::size_t stride,
    std::size_t count, float* sums) {
  const std::uint8_t* levels = query.levels.data();
  const std::size_t whole = bytes / 8;
  const std::size_t tail = bytes % 8;
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t w = 0; w < count; ++w) {
    const std::uint8_t* code = signs + w * stride;
    __m512i acc = _mm512_setzero_si512();
    std::uint64_t set = 0;
    for (std::size_t g = 0; g <= whole; ++g) {
      std::uint64_t bits = 0;
      if (g < whole) {
        std::memcpy(&bits, code + 8 * g, sizeof bits);
      } else if (tail) {
        std::memcpy(&bits, code + 8 * g, tail);
      } else {
        break;
      }
      set += static_cast<std::uint64_t>(_mm_popcnt_u64(bits));
      const __m512i chosen = _mm512_maskz_mov_epi8(
          bits, _mm512_loadu_si512(reinterpret_cast<const void*>(levels + 64 * g)));
      acc = _mm512_add_epi64(acc, _mm512_sad_epu8(chosen, zero));
    }
    sums[w] = query.low * static_cast<float>(set) +
              query.step * static_cast<float>(_mm512_reduce_add_epi64(acc));
  }
}
#endif

// A kernel and the tables of the query it reads.
struct ScanKernel {
  SetSums set_sums;
  bool uses_tables;
  bool uses_levels = false;
};

// The kernels this processor runs, the fastest first.
KernelRegistry<ScanKernel>& registry() {
  static KernelRegistry<ScanKernel> kernels([] {
    std::vector<KernelRegistry<ScanKernel>::Named> runnable;
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("popcnt")) {
      runnable.push_back({"avx512bw", {set_sums_avx512bw, false, true}});
    }
    if (__builtin_cpu_supports("avx512f")) runnable.push_back({"avx512", {set_sums_avx512, false}});
#endif
    runnable.push_back({"portable", {set_sums_portable, true}});
    return runnable;
  }());
  return kernels;
}

PreparedQuery prepare(std::span<const float> query, std::size_t bytes, const ScanKernel& scan) {
  const bool tables = scan.uses_tables;
  PreparedQuery prepared;
  prepared.padded.assign(bytes * 8, 0.0f);
  std::copy(query.begin(), query.end(), prepared.padded.begin());
  for (const float q : query) prepared.sum += q;
  if (tables) {
    prepared.byte_sums.resize(bytes * 256);
    for (std::size_t b = 0; b < bytes; ++b) {
      float* table = prepared.byte_sums.data() + b * 256;
      table[0] = 0.0f;
      // Each byte's sum is that of the byte without its lowest bit plus
      // that bit's value.
      for (unsigned v = 1; v < 256; ++v) {
        const unsigned low = static_cast<unsigned>(__builtin_ctz(v));
        table[v] = table[v & (v - 1)] + prepared.padded[b * 8 + low];
      }
    }
  }
  if (scan.uses_levels) {
    const auto [low, high] = std::minmax_element(query.begin(), query.end());
    prepared.low = *low;
    prepared.step = *high > *low ? (*high - *low) / 255.0f : 1.0f;
    prepared.levels.assign((bytes + 7) / 8 * 64, 0);
    for (std::size_t j = 0; j < query.size(); ++j) {
      prepared.levels[j] = static_cast<std::uint8_t>(
          std::clamp(std::lround((query[j] - prepared.low) / prepared.step), 0L, 255L));
    }
  }
  return prepared;
}

}  // namespace

std::size_t CodeIndex::candidates(std::int64_t n) {
  return std::max(MIN_CANDIDATES,
                  CANDIDATES_PER_RESULT * static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
}

CodeIndex::CodeIndex(std::size_t dimension)
    : BlockTier(WindowCodes::row_bytes(std::max<std::size_t>(1, dimension))),
      dimension_(std::max<std::size_t>(1, dimension)),
      bytes_(WindowCodes::code_bytes(dimension_)) {}

void CodeIndex::append(const RecordWindows& windows) { block_.append(windows.codes.rows()); }

void CodeIndex::assign(std::size_t slot, const RecordWindows& windows) {
  block_.assign(slot, windows.codes.rows());
}

ScanKernels& CodeIndex::scan_kernels() { return registry(); }

std::vector<float> CodeIndex::scores(std::span<const float> query,
                                     std::span<const std::size_t> slots,
                                     std::size_t windows) const {
  const ScanKernel& scan = registry().in_use();
  const PreparedQuery prepared = prepare(query, bytes_, scan);
  std::vector<float> best(slots.size());
  run_in_parts(slots.size(), windows, WINDOWS_PER_PART, [&](std::size_t first, std::size_t last) {
    std::vector<float> sums;
    const std::size_t stride = block_.stride();
    for (std::size_t i = first; i < last; ++i) {
      const std::span<const std::uint8_t> rows = block_.rows(slots[i]);
      const std::size_t count = rows.size() / stride;
      sums.resize(count);
      scan.set_sums(prepared, rows.data(), bytes_, stride, count, sums.data());
      float top = -HUGE_VALF;
      for (std::size_t w = 0; w < count; ++w) {
        float scale;
        std::memcpy(&scale, rows.data() + w * stride + bytes_, sizeof scale);
        // <q, s> = 2 * (sum over set bits) - (sum of q).
        top = std::max(top, (2.0f * sums[w] - prepared.sum) * scale);
      }
      best[i] = top;
    }
  });
  return best;
}

std::vector<std::size_t> CodeIndex::shortlist(std::span<const float>,
                                              std::span<const float> scores,
                                              std::span<const std::size_t> slots,
                                              std::size_t keep) const {
  // The `take` best estimates, in slot order.
  const std::size_t count = slots.size();
  const std::size_t take = std::min(count, std::max(candidates(static_cast<std::int64_t>(keep)), keep));
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take - 1),
                   order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  order.resize(take);
  std::sort(order.begin(), order.end());
  for (std::size_t& i : order) i = slots[i];
  return order;
}

}  // namespace ostrivane::vectorstore
