#include "support/random_vectors.h"

#include <cmath>
#include <utility>

namespace ostrivane::testing {

std::vector<float> unit(std::vector<float> v) {
  double norm = 0.0;
  for (const float x : v) norm += double{x} * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

std::vector<float> random_unit(std::size_t dimension, std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dimension);
  for (float& x : v) x = normal(random);
  return unit(std::move(v));
}

std::vector<float> near(const std::vector<float>& base, double spread, std::mt19937& random) {
  std::normal_distribution<double> normal;
  const double root = std::sqrt(static_cast<double>(base.size()));
  std::vector<float> v = base;
  for (float& x : v) x += static_cast<float>(spread * normal(random) / root);
  return unit(std::move(v));
}

Clusters::Clusters(std::size_t count, std::size_t dimension, std::mt19937& random) {
  const std::vector<float> common = near(std::vector<float>(dimension, 0.0f), 1.0, random);
  for (std::size_t c = 0; c < count; ++c) centres.push_back(near(common, 1.2, random));
}

}  // namespace ostrivane::testing
