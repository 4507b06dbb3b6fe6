#include "support/fake_embedder.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace ostrivane::testing {

const std::string& FakeEmbedder::model_name() const {
  static const std::string name = "fake-embedder";
  return name;
}

std::vector<float> FakeEmbedder::embed_query(std::string_view text) const {
  // FNV-1a: the same seed for the same bytes on every platform.
  std::uint64_t seed = 14695981039346656037ull;
  for (const char c : text) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  std::vector<double> draws(DIMENSION);
  double norm = 0.0;
  for (double& x : draws) {
    x = normal(random);
    norm += x * x;
  }
  std::vector<float> embedding;
  embedding.reserve(DIMENSION);
  for (const double x : draws) embedding.push_back(static_cast<float>(x / std::sqrt(norm)));
  return embedding;
}

std::vector<float> FakeEmbedder::embed_document(std::string_view text,
                                                std::string_view title) const {
  std::vector<float> rows = embed_query(text);
  if (!title.empty()) {
    const std::vector<float> titled = embed_query(title);
    rows.insert(rows.end(), titled.begin(), titled.end());
  }
  return rows;
}

std::vector<PieceSpan> FakeEmbedder::window_spans(std::string_view text) const {
  std::size_t code_points = 0;
  for (const char c : text) code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return {{0, code_points}};
}

const std::shared_ptr<const FakeEmbedder>& fake_embedder() {
  static const auto embedder = std::make_shared<const FakeEmbedder>();
  return embedder;
}

}  // namespace ostrivane::testing
