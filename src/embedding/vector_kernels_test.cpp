#include "embedding/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ostrivane {
namespace {

TEST(VectorKernels, GeluMatchesTheErfFormToFloatPrecision) {
  std::vector<float> xs;
  for (float x = -20.0f; x <= 20.0f; x += 0.001953125f) xs.push_back(x);
  for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-6f, 100.0f, -100.0f, 1e30f, -1e30f}) {
    xs.push_back(x);
  }
  std::vector<float> values = xs;
  gelu_in_place(values);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    const double expected = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
    // Computing 1 + erf(x) in float would be some 5e-5 off relative to the
    // value; this asks for 2e-6, with an absolute floor in the vanishing tail.
    EXPECT_NEAR(values[i], expected, 2e-6 * std::abs(expected) + 1e-9) << "x = " << x;
  }
}

TEST(VectorKernels, SoftmaxRowsMatchTheDoubleResult) {
  const std::size_t rows = 5;
  const std::size_t cols = 37;  // not a multiple of any vector width
  std::vector<float> matrix(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      // Row 0 is flat, row 4 has logits far from zero and a wide spread.
      const double spread = r == 0 ? 0.0 : std::pow(4.0, static_cast<double>(r) - 1);
      matrix[r * cols + c] =
          static_cast<float>(spread * std::sin(static_cast<double>(c * 7 + r)) + (r == 4 ? 1000 : 0));
    }
  }
  const std::vector<float> logits = matrix;
  softmax_rows_in_place(matrix.data(), rows, cols);
  for (std::size_t r = 0; r < rows; ++r) {
    double top = -INFINITY;
    for (std::size_t c = 0; c < cols; ++c) top = std::max(top, double{logits[r * cols + c]});
    double sum = 0;
    for (std::size_t c = 0; c < cols; ++c) sum += std::exp(logits[r * cols + c] - top);
    for (std::size_t c = 0; c < cols; ++c) {
      const double shifted = logits[r * cols + c] - top;
      const double expected = std::exp(shifted) / sum;
      // Rounding x - max to float alone costs a relative error of up to
      // 6e-8 * |x - max| in the result; below 1e-37 a float is taken as 0.
      EXPECT_NEAR(matrix[r * cols + c], expected, expected * 2e-7 * (1 + std::abs(shifted)) + 1e-37)
          << r << ", " << c;
    }
  }
  std::vector<float> single = {-3.5f};
  softmax_rows_in_place(single.data(), 1, 1);
  EXPECT_EQ(single[0], 1.0f);
}

TEST(VectorKernels, LayerNormMatchesTheDoubleResult) {
  const std::size_t rows = 3;
  const std::size_t cols = 50;  // not a multiple of any vector width
  std::vector<float> gamma(cols), beta(cols), x(rows * cols), residual(rows * cols);
  for (std::size_t c = 0; c < cols; ++c) {
    gamma[c] = 0.5f + 0.01f * static_cast<float>(c);
    beta[c] = 0.1f * std::cos(static_cast<float>(c));
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Row 2 is constant before the residual: only the residual varies it.
    x[i] = i / cols == 2 ? 7.0f : 100.0f + 3.0f * std::sin(static_cast<float>(i));
    residual[i] = 0.25f * std::cos(static_cast<float>(i * 3));
  }
  for (const bool with_residual : {false, true}) {
    SCOPED_TRACE(with_residual);
    std::vector<float> out = x;
    add_and_layer_norm_rows(out.data(), with_residual ? residual.data() : nullptr, rows, gamma, beta,
                            1e-12f);
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<double> row(cols);
      double mean = 0;
      for (std::size_t c = 0; c < cols; ++c) {
        row[c] = double{x[r * cols + c]} + (with_residual ? double{residual[r * cols + c]} : 0.0);
        mean += row[c] / cols;
      }
      double variance = 0;
      for (double v : row) variance += (v - mean) * (v - mean) / cols;
      for (std::size_t c = 0; c < cols; ++c) {
        const double expected =
            variance == 0 ? beta[c] : (row[c] - mean) / std::sqrt(variance + 1e-12) * gamma[c] + beta[c];
        EXPECT_NEAR(out[r * cols + c], expected, 2e-4) << r << ", " << c;
      }
    }
  }
}

TEST(VectorKernels, Bf16RoundsToNearestWithTiesToEvenAndWidensExactly) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {1.0f, 0x3f80},         {-2.5f, 0xc020},        {0.0f, 0x0000},
      {-0.0f, 0x8000},        {1.00390625f, 0x3f80},  // halfway, down to the even neighbour
      {1.01171875f, 0x3f82},  // halfway, up to the even neighbour
      {0x1.010002p+0f, 0x3f81},  // just past halfway
      {3.0e38f, 0x7f62},      {1.0e-40f, 0x0001},     // a subnormal
  };
  std::vector<float> values;
  for (const Case& c : cases) values.push_back(c.value);
  std::vector<std::uint16_t> bits(values.size());
  narrow_to_bf16(values, bits.data());
  std::vector<float> widened(values.size());
  widen_from_bf16(bits, widened.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(bits[i], cases[i].bits) << values[i];
    std::uint32_t widened_bits = 0;
    std::memcpy(&widened_bits, &widened[i], sizeof widened_bits);
    EXPECT_EQ(widened_bits, static_cast<std::uint32_t>(cases[i].bits) << 16) << values[i];
  }
}

TEST(VectorKernels, SoftmaxToBf16LeavesThePaddingOut) {
  // Rows of 20 with 17 real values: 16 take the vectorised loop, one the
  // tail, and the 3 of padding (large, to show they are left out) get 0.
  constexpr std::size_t WIDTH = 20, REAL = 17;
  std::vector<float> rows(2 * WIDTH, 50.0f);
  // Sixteen exp(0) and one exp(ln 16): 1/32 each and 16/32.
  std::fill_n(rows.begin(), 16, 0.0f);
  rows[16] = std::log(16.0f);
  // All equal: 1/17 each, however large.
  std::fill_n(rows.begin() + WIDTH, REAL, 7.0f);
  std::vector<std::uint16_t> out(rows.size(), 0xffff);
  softmax_rows_to_bf16(rows.data(), 2, REAL, WIDTH, out.data());
  std::vector<std::uint16_t> expected(2 * WIDTH, 0);
  std::fill_n(expected.begin(), 16, 0x3d00);  // 0.03125
  expected[16] = 0x3f00;                      // 0.5
  std::fill_n(expected.begin() + WIDTH, REAL, 0x3d71);  // 1/17 to the nearest bfloat16
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace ostrivane
