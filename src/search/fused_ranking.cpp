#include "search/fused_ranking.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace ostrivane::search {

double fused_score(const Candidate& candidate, const FusionWeights& weights) {
  return (1.0 - candidate.distance) +
         weights.word_weight * std::pow(candidate.coverage, weights.word_power);
}

bool passes_floor(const Candidate& candidate, double reference, const FusionWeights& weights) {
  return candidate.coverage >= weights.words_floor ||
         candidate.distance <= weights.meaning_floor ||
         (reference - candidate.distance >= weights.meaning_margin &&
          candidate.distance <= weights.meaning_reach);
}

std::vector<RankedCandidate> rank_candidates(std::span<const Candidate> candidates,
                                             std::int64_t limit, const FusionWeights& weights) {
  if (limit <= 0 || candidates.empty()) return {};
  std::vector<double> distances;
  distances.reserve(candidates.size());
  for (const Candidate& candidate : candidates) distances.push_back(candidate.distance);
  const std::size_t at = std::min(MARGIN_RANK, distances.size()) - 1;
  std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(at),
                   distances.end());
  const double reference = distances[at];
  std::vector<RankedCandidate> ranked;
  ranked.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    if (passes_floor(candidate, reference, weights)) {
      ranked.push_back({candidate, fused_score(candidate, weights)});
    }
  }
  const auto before = [](const RankedCandidate& a, const RankedCandidate& b) {
    return std::tuple(-a.score, a.candidate.distance, a.candidate.record) <
           std::tuple(-b.score, b.candidate.distance, b.candidate.record);
  };
  const std::size_t kept = std::min<std::size_t>(ranked.size(), static_cast<std::size_t>(limit));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                    ranked.end(), before);
  ranked.resize(kept);
  return ranked;
}

}  // namespace ostrivane::search
