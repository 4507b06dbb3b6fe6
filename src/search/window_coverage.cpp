#include "search/window_coverage.h"

#include <algorithm>
#include <vector>

namespace ostrivane::search {
namespace {

double part(double weight, std::size_t count) {
  const auto c = static_cast<double>(count);
  return count == 0 ? 0.0 : weight * c / (K1 + c);
}

}  // namespace

double best_window_coverage(std::span<const std::size_t> document,
                            std::span<const double> weights) {
  double total = 0;
  for (double weight : weights) total += weight;
  if (total <= 0 || document.empty()) return 0;
  std::vector<std::size_t> counts(weights.size(), 0);
  double score = 0;
  double best = 0;
  const auto add = [&](std::size_t q, bool in) {
    if (q == OTHER_WORD) return;
    score -= part(weights[q], counts[q]);
    counts[q] = in ? counts[q] + 1 : counts[q] - 1;
    score += part(weights[q], counts[q]);
  };
  const std::size_t width = std::min(WINDOW_TERMS, document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    add(document[i], true);
    if (i >= width) add(document[i - width], false);
    if (i + 1 >= width) best = std::max(best, score);
  }
  return std::min(best / total, 1.0);
}

}  // namespace ostrivane::search
