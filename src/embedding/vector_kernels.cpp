#include "embedding/vector_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace ostrivane {
namespace {

// The range reduction of both exponentials below: x = n ln2 + r with
// |r| <= ln2/2, ln2 split in two so that n ln2 is exact enough.
constexpr float LOG2E = 1.44269504088896341f;
constexpr float LN2_HIGH = 0.693359375f;
constexpr float LN2_LOW = -2.12194440e-4f;
// 1.5 * 2^23: adding it rounds to an integer, which the sum's low bits hold.
constexpr float ROUNDING_SHIFT = 12582912.0f;
// Below this, exp(x) leaves the normal range of float.
constexpr float LOWEST = -87.3f;

// exp(x) for x <= 0: a degree-7 polynomial for exp(r) (Cephes' expf
// coefficients), and 2^n built in the exponent bits. Below LOWEST the result
// is taken as 0.
inline float exp_non_positive(float x) {
  const bool underflows = x < LOWEST;
  x = underflows ? LOWEST : x;
  const float n = (x * LOG2E + ROUNDING_SHIFT) - ROUNDING_SHIFT;
  const float r = (x - n * LN2_HIGH) - n * LN2_LOW;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const float scale = std::bit_cast<float>((static_cast<std::int32_t>(n) + 127) << 23);
  const float result = p * scale;
  return underflows ? 0.0f : result;
}

// exp(x) for x <= 0 to about 3e-6 relative error, for attention weights that
// are rounded to bfloat16 (3 significant digits) next: a degree-5 polynomial
// where exp_non_positive uses 7, and 2^n taken from the bits of the sum that
// rounded x log2(e) to the integer n. Below LOWEST it returns exp(LOWEST),
// too small to matter beside the row's largest weight, 1.
inline float exp_non_positive_coarse(float x) {
  x = std::max(x, LOWEST);
  const float shifted = x * LOG2E + ROUNDING_SHIFT;
  const float n = shifted - ROUNDING_SHIFT;
  const float r = (x - n * LN2_HIGH) - n * LN2_LOW;
  float p = 1.0f / 120;
  p = p * r + 1.0f / 24;
  p = p * r + 1.0f / 6;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  // The low 9 bits of the sum's bits plus the exponent bias are n + 127.
  const float scale = std::bit_cast<float>((std::bit_cast<std::uint32_t>(shifted) + 127u) << 23);
  return p * scale;
}

// erfc(z) for z >= 0 with relative error below 1.2e-7 (the Chebyshev fit of
// Numerical Recipes' erfcc), so that GELU keeps its precision far into the
// negative tail, where 1 + erf(x) is tiny.
inline float erfc_non_negative(float z) {
  const float t = 1.0f / (1.0f + 0.5f * z);
  float p = 0.17087277f;
  p = p * t - 0.82215223f;
  p = p * t + 1.48851587f;
  p = p * t - 1.13520398f;
  p = p * t + 0.27886807f;
  p = p * t - 0.18628806f;
  p = p * t + 0.09678418f;
  p = p * t + 0.37409196f;
  p = p * t + 1.00002368f;
  p = p * t - 1.26551223f;
  return t * exp_non_positive(p - z * z);
}

// The bfloat16 nearest to finite x, ties to even, as its 16 bits. Adding just
// under half a unit of the kept part, plus the kept part's lowest bit, rounds
// so (the very largest floats round to infinity, as the hardware does).
inline std::uint16_t bf16_bits(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  return static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

// Reductions run in LANES independent lanes, an order the compiler may
// vectorise without reassociating float additions itself.
constexpr std::size_t LANES = 16;

// LANES floats as one value, which each clone lowers to its widest vectors.
// Spelled out because GCC does not vectorise a max-reduction over float
// arrays: x > top ? x : top treats NaN differently from the vector max.
using Lanes = float __attribute__((vector_size(LANES * sizeof(float))));

inline float row_max(const float* row, std::size_t cols) {
  const std::size_t whole = cols - cols % LANES;
  float top = row[0];
  if (whole > 0) {
    Lanes tops;
    std::memcpy(&tops, row, sizeof tops);
    for (std::size_t i = LANES; i < whole; i += LANES) {
      Lanes values;
      std::memcpy(&values, row + i, sizeof values);
      tops = values > tops ? values : tops;
    }
    for (std::size_t j = 0; j < LANES; ++j) top = std::max(top, tops[j]);
  }
  for (std::size_t i = whole; i < cols; ++i) top = std::max(top, row[i]);
  return top;
}

inline float row_sum(const float* row, std::size_t cols) {
  const std::size_t whole = cols - cols % LANES;
  float sums[LANES] = {};
  for (std::size_t i = 0; i < whole; i += LANES) {
    for (std::size_t j = 0; j < LANES; ++j) sums[j] += row[i + j];
  }
  float sum = 0;
  for (float partial : sums) sum += partial;
  for (std::size_t i = whole; i < cols; ++i) sum += row[i];
  return sum;
}

inline float row_squared_deviation(const float* row, std::size_t cols, float mean) {
  const std::size_t whole = cols - cols % LANES;
  float sums[LANES] = {};
  for (std::size_t i = 0; i < whole; i += LANES) {
    for (std::size_t j = 0; j < LANES; ++j) {
      const float d = row[i + j] - mean;
      sums[j] += d * d;
    }
  }
  float sum = 0;
  for (float partial : sums) sum += partial;
  for (std::size_t i = whole; i < cols; ++i) sum += (row[i] - mean) * (row[i] - mean);
  return sum;
}

}  // namespace

// The loops below are compiled three times, for baseline x86-64, for AVX2 with
// FMA and for AVX-512, and the loader picks the version the processor can
// run; wider vectors make them several times faster.
#define OSTRIVANE_VECTOR_CLONES \
  __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))

OSTRIVANE_VECTOR_CLONES
void gelu_in_place(std::span<float> values) {
  constexpr float INVERSE_SQRT2 = 0.70710678118654752f;
  for (float& x : values) {
    const float z = x * INVERSE_SQRT2;
    const float tail = erfc_non_negative(std::fabs(z));
    const float complement = 2.0f - tail;
    const float erfc_minus_z = z < 0 ? tail : complement;
    x = 0.5f * x * erfc_minus_z;
  }
}

OSTRIVANE_VECTOR_CLONES
void softmax_rows_in_place(float* matrix, std::size_t rows, std::size_t cols) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = matrix + r * cols;
    const float top = row_max(row, cols);
    for (std::size_t i = 0; i < cols; ++i) row[i] = exp_non_positive(row[i] - top);
    const float inverse = 1.0f / row_sum(row, cols);
    for (std::size_t i = 0; i < cols; ++i) row[i] *= inverse;
  }
}

OSTRIVANE_VECTOR_CLONES
void softmax_rows_to_bf16(float* rows, std::size_t count, std::size_t n, std::size_t width,
                          std::uint16_t* out) {
  const std::size_t whole = n - n % LANES;
  for (std::size_t r = 0; r < count; ++r) {
    float* row = rows + r * width;
    std::uint16_t* probabilities = out + r * width;
    const float top = row_max(row, n);
    // One pass takes the exponentials and their sum while the row is in L1.
    float sums[LANES] = {};
    for (std::size_t i = 0; i < whole; i += LANES) {
      for (std::size_t j = 0; j < LANES; ++j) {
        const float e = exp_non_positive_coarse(row[i + j] - top);
        row[i + j] = e;
        sums[j] += e;
      }
    }
    float sum = 0;
    for (float partial : sums) sum += partial;
    for (std::size_t i = whole; i < n; ++i) {
      row[i] = exp_non_positive_coarse(row[i] - top);
      sum += row[i];
    }
    const float inverse = 1.0f / sum;
    for (std::size_t i = 0; i < n; ++i) probabilities[i] = bf16_bits(row[i] * inverse);
    std::fill(probabilities + n, probabilities + width, std::uint16_t{0});
  }
}

OSTRIVANE_VECTOR_CLONES
void add_and_layer_norm_rows(float* x, const float* residual, std::size_t rows,
                             std::span<const float> gamma, std::span<const float> beta, float eps) {
  const std::size_t cols = gamma.size();
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    if (residual != nullptr) {
      const float* add = residual + r * cols;
      for (std::size_t i = 0; i < cols; ++i) row[i] += add[i];
    }
    const float mean = row_sum(row, cols) / static_cast<float>(cols);
    const float variance = row_squared_deviation(row, cols, mean) / static_cast<float>(cols);
    const float scale = 1.0f / std::sqrt(variance + eps);
    for (std::size_t i = 0; i < cols; ++i) row[i] = (row[i] - mean) * scale * gamma[i] + beta[i];
  }
}

OSTRIVANE_VECTOR_CLONES
void narrow_to_bf16(std::span<const float> values, std::uint16_t* out) {
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = bf16_bits(values[i]);
}

OSTRIVANE_VECTOR_CLONES
void widen_from_bf16(std::span<const std::uint16_t> values, float* out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(values[i]) << 16);
  }
}

}  // namespace ostrivane
