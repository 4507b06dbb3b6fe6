#include "search/window_coverage.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace ostrivane::search {
namespace {

double part(double weight, std::size_t count) {
  const auto c = static_cast<double>(count);
  return count == 0 ? 0.0 : weight * c / (K1 + c);
}

}  // namespace

double best_window_coverage(std::span<const std::string> document,
                            std::span<const QueryTerm> query) {
  double total = 0;
  std::unordered_map<std::string_view, std::size_t> place;
  for (std::size_t q = 0; q < query.size(); ++q) {
    total += query[q].weight;
    place.emplace(query[q].term, q);
  }
  if (total <= 0 || document.empty()) return 0;
  // The query term of each document term, or none; then one slide over them.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<std::size_t> term_of(document.size(), NONE);
  for (std::size_t i = 0; i < document.size(); ++i) {
    if (const auto found = place.find(document[i]); found != place.end()) term_of[i] = found->second;
  }
  std::vector<std::size_t> counts(query.size(), 0);
  double score = 0;
  double best = 0;
  const auto add = [&](std::size_t q, bool in) {
    if (q == NONE) return;
    score -= part(query[q].weight, counts[q]);
    counts[q] = in ? counts[q] + 1 : counts[q] - 1;
    score += part(query[q].weight, counts[q]);
  };
  const std::size_t width = std::min(WINDOW_TERMS, document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    add(term_of[i], true);
    if (i >= width) add(term_of[i - width], false);
    if (i + 1 >= width) best = std::max(best, score);
  }
  return std::min(best / total, 1.0);
}

}  // namespace ostrivane::search
