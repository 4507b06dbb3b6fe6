// The element-wise and row-wise arithmetic of the BERT encoder, and the bfloat16 conversions.

#ifndef OSTRIVANE_EMBEDDING_VECTOR_KERNELS_H_
#define OSTRIVANE_EMBEDDING_VECTOR_KERNELS_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrivane {

// The element-wise and row-wise steps of the BERT encoder, written so the
// compiler can vectorise them: with the C library's erff and expf they cost
// as much as the encoder's matrix products. Results stay within a few units
// in the last place of a float of the exact values. Pure functions of their
// arguments: thread-safe.

// Replaces each x by GELU(x) = x * Phi(x) = x/2 * erfc(-x / sqrt(2)), the exact
// (erf-based) form, not the tanh approximation. O(values.size()).
void gelu_in_place(std::span<float> values);

// Replaces each row of the row-major `rows` x `cols` matrix by its softmax,
// exp(x - max) / sum. Requires cols >= 1. O(rows * cols).
void softmax_rows_in_place(float* matrix, std::size_t rows, std::size_t cols);

// For each of the `count` rows of the row-major count x width matrix `rows`,
// writes the softmax of its first n values to the same row of `out` as
// bfloat16 (as narrow_to_bf16() rounds) and zeros to the rest of that row:
// attention that leaves out the padding past a sequence's end. Overwrites
// the first n values of each row. Requires 1 <= n <= width.
// O(count * width).
void softmax_rows_to_bf16(float* rows, std::size_t count, std::size_t n, std::size_t width,
                          std::uint16_t* out);

// Adds `residual` (the same shape) to the row-major rows x gamma.size()
// matrix `x`, then layer-normalises each row: (v - mean) / sqrt(variance +
// eps) * gamma + beta, with the population variance. `residual` may be null
// to normalise alone. gamma and beta have one value per column.
// O(rows * columns).
void add_and_layer_norm_rows(float* x, const float* residual, std::size_t rows,
                             std::span<const float> gamma, std::span<const float> beta, float eps);

// Writes each value rounded to the nearest bfloat16 (ties to even), as its
// 16 bits, to out[i]. Requires finite values. O(values.size()).
void narrow_to_bf16(std::span<const float> values, std::uint16_t* out);

// Writes each bfloat16 value, given as its 16 bits, as a float to out[i]:
// exact. O(values.size()).
void widen_from_bf16(std::span<const std::uint16_t> values, float* out);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_VECTOR_KERNELS_H_
