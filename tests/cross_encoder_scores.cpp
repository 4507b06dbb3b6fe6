// Prints what CrossEncoder makes of (query, passage) pairs, for the NumPy reference of
// cross_encoder_test.py to compare with.
// Usage: cross_encoder_scores MODEL_DIR fp32|fastest THREADS < PAIRS
// PAIRS is a JSON list of {"query", "passage"}; the output is a JSON list of
// {"ids", "passage_start", "score"}, one for each pair in order. The pairs of one query are
// scored in one call, so that batching is exercised too.
#include <cblas.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "embedding/cross_encoder.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: cross_encoder_scores MODEL_DIR fp32|fastest THREADS < PAIRS\n";
    return 2;
  }
  try {
    openblas_set_num_threads(1);
    const std::string precision = argv[2];
    const ostrivane::CrossEncoder model(argv[1], precision == "fp32"
                                                     ? ostrivane::Precision::FP32
                                                     : ostrivane::Precision::FASTEST);
    const std::size_t threads = std::stoul(argv[3]);
    const nlohmann::json pairs = nlohmann::json::parse(std::cin);
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t first = 0, end = 0; first < pairs.size(); first = end) {
      const std::string query = pairs[first]["query"];
      std::vector<std::string> passages;
      while (end < pairs.size() && pairs[end]["query"] == query) {
        passages.push_back(pairs[end++]["passage"]);
      }
      const std::vector<float> scores = model.score(query, passages, threads);
      for (std::size_t i = 0; i < passages.size(); ++i) {
        const ostrivane::PairPieces pieces = model.pair_pieces(query, passages[i]);
        out.push_back({{"ids", pieces.ids},
                       {"passage_start", pieces.passage_start},
                       {"score", scores[i]}});
      }
    }
    std::cout << out.dump() << "\n";
  } catch (const std::exception& failure) {
    std::cerr << "cross_encoder_scores: " << failure.what() << "\n";
    return 1;
  }
  return EXIT_SUCCESS;
}
