#include "vectorstore/index/code_index.h"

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
#include <numeric>
#include <stdexcept>

#include "base/parallel_parts.h"

namespace ostrivane::vectorstore {
namespace {

// A scan is split among threads only in parts of at least this many windows
// (a millisecond or so of work).
constexpr std::size_t WINDOWS_PER_PART = 65536;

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

struct ScanKernel {
  const char* name;
  SetSums set_sums;
  bool uses_tables;
  bool uses_levels = false;
};

std::vector<ScanKernel> runnable_kernels() {
  std::vector<ScanKernel> kernels;
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("popcnt")) {
    kernels.push_back({"avx512bw", set_sums_avx512bw, false, true});
  }
  if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", set_sums_avx512, false});
#endif
  kernels.push_back({"portable", set_sums_portable, true});
  return kernels;
}

std::atomic<std::size_t> chosen_kernel{0};

const ScanKernel& kernel() {
  static const std::vector<ScanKernel> kernels = runnable_kernels();
  return kernels[chosen_kernel.load(std::memory_order_relaxed)];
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

CodeIndex::Codes::Codes(std::span<const float> windows, std::size_t dimension) {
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
      if (!std::signbit(x)) row[j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
    }
    const float scale = l1 > 0.0 ? static_cast<float>(l2 / l1) : 0.0f;
    std::memcpy(row + bytes, &scale, sizeof scale);
  }
}

CodeIndex::Codes CodeIndex::Codes::from_bytes(std::span<const std::byte> bytes,
                                              std::size_t dimension) {
  const std::size_t stride = row_bytes(dimension);
  if (bytes.empty() || bytes.size() % stride != 0) {
    throw std::invalid_argument("codes of " + std::to_string(bytes.size()) +
                                " bytes, not a multiple of " + std::to_string(stride));
  }
  Codes codes;
  codes.rows_.resize(bytes.size());
  std::memcpy(codes.rows_.data(), bytes.data(), bytes.size());
  codes.count_ = bytes.size() / stride;
  return codes;
}

std::span<const std::byte> CodeIndex::Codes::bytes() const { return std::as_bytes(std::span(rows_)); }

CodeIndex::CodeIndex(std::size_t dimension)
    : dimension_(std::max<std::size_t>(1, dimension)),
      bytes_(code_bytes(dimension_)),
      block_(row_bytes(dimension_)) {}

void CodeIndex::reserve(std::size_t records, std::size_t windows) {
  block_.reserve(records, windows);
}

void CodeIndex::append(const Codes& codes) { block_.append(codes.rows_); }

void CodeIndex::assign(std::size_t slot, const Codes& codes) { block_.assign(slot, codes.rows_); }

void CodeIndex::erase(std::size_t slot) noexcept { block_.erase(slot); }

std::vector<std::string> CodeIndex::scan_kernels() {
  std::vector<std::string> names;
  for (const ScanKernel& k : runnable_kernels()) names.emplace_back(k.name);
  return names;
}

void CodeIndex::use_scan_kernel(std::string_view name) {
  const std::vector<ScanKernel> kernels = runnable_kernels();
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    if (kernels[i].name == name) {
      chosen_kernel = i;
      return;
    }
  }
  throw std::invalid_argument("no scan kernel " + std::string(name) + " on this processor");
}

std::vector<WindowIndex::Match> CodeIndex::nearest(
    std::span<const float> query, std::int64_t n, std::size_t candidates,
    const WindowIndex::ExactWindows& exact_windows,
    std::optional<std::span<const std::size_t>> among) const {
  std::vector<std::size_t> every;
  std::size_t windows = 0;
  const std::span<const std::size_t> slots = block_.ranked(among, every, windows);
  const std::size_t count = slots.size();
  if (n <= 0 || count == 0) return {};
  const std::size_t keep = std::min(count, static_cast<std::size_t>(n));
  const std::size_t take = std::min(count, std::max(candidates, keep));

  const ScanKernel& scan = kernel();
  const PreparedQuery prepared = prepare(query, bytes_, scan);
  std::vector<float> best(count);
  run_in_parts(count, windows, WINDOWS_PER_PART, [&](std::size_t first, std::size_t last) {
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

  // The candidates: the `take` best estimates, in slot order so that the
  // stable sort below leaves equal distances in slot order.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take - 1),
                   order.end(), [&](std::size_t a, std::size_t b) { return best[a] > best[b]; });
  order.resize(take);
  std::sort(order.begin(), order.end());
  for (std::size_t& i : order) i = slots[i];
  return WindowIndex::rank_exactly(query, order, keep, exact_windows);
}

}  // namespace ostrivane::vectorstore
