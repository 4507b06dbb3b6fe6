// Random vectors for the tests and benchmarks of the search by meaning: unit
// vectors in every direction, vectors near a given one, and clusters of
// them as a sentence model's embeddings are. Deterministic for a given
// generator state. Not thread-safe on a shared generator.

#ifndef OSTRIVANE_TESTS_SUPPORT_RANDOM_VECTORS_H_
#define OSTRIVANE_TESTS_SUPPORT_RANDOM_VECTORS_H_

#include <cstddef>
#include <random>
#include <vector>

namespace ostrivane::testing {

// `v` (not all zero) divided by its length, taken in double.
std::vector<float> unit(std::vector<float> v);

// A unit vector of `dimension` floats in a direction drawn uniformly.
std::vector<float> random_unit(std::size_t dimension, std::mt19937& random);

// `base` moved by about `spread` in a random direction, made unit again:
// with a small spread, vectors closer to each other than half rounding
// tells apart.
std::vector<float> near(const std::vector<float>& base, double spread, std::mt19937& random);

// Centres of clusters as a sentence model's are: every centre shares one
// direction (the embeddings of a model are far from centred), and the
// vectors of a cluster lie near() its centre.
struct Clusters {
  // `count` centres of `dimension` floats.
  Clusters(std::size_t count, std::size_t dimension, std::mt19937& random);

  std::vector<std::vector<float>> centres;
};

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_TESTS_SUPPORT_RANDOM_VECTORS_H_
