// The cosine similarity of two embeddings, computed in double precision: the independent
// reference against which tests and benchmarks judge the model's reduced-precision paths.

#ifndef OSTRIVANE_SUPPORT_COSINE_H_
#define OSTRIVANE_SUPPORT_COSINE_H_

#include <cmath>
#include <cstddef>
#include <vector>

namespace ostrivane::testing {

// The cosine of the angle between `a` and `b`, which must have the same size and not be zero.
inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return dot / std::sqrt(aa * bb);
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_COSINE_H_
