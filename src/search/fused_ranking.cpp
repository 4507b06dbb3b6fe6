#include "search/fused_ranking.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace ostrivane::search {
namespace {

bool by_words(const Candidate& candidate, const FloorRule& rule) {
  return std::max(candidate.coverage, candidate.window_coverage) >= rule.words;
}

bool by_meaning(const Candidate& candidate, double reference, const FloorRule& rule) {
  return candidate.distance <= rule.meaning ||
         (reference - candidate.distance >= rule.margin && candidate.distance <= rule.reach);
}

}  // namespace

const FloorRule& floor_rule(Floor floor) {
  return floor == Floor::strict ? STRICT_FLOOR : RELATED_FLOOR;
}

double fused_score(const Candidate& candidate, const FusionWeights& weights) {
  return (1.0 - candidate.distance) +
         weights.word_weight * std::pow(candidate.coverage, weights.word_power) +
         weights.window_weight * std::pow(candidate.window_coverage, weights.word_power) +
         (candidate.in_dates ? DATE_BOOST : 0.0);
}

bool passes_floor(const Candidate& candidate, double reference, const FloorRule& rule) {
  return by_words(candidate, rule) || by_meaning(candidate, reference, rule);
}

std::vector<RankedCandidate> rank_candidates(std::span<const Candidate> candidates,
                                             std::int64_t limit, const FusionWeights& weights,
                                             const FloorRule& rule, const FloorRule& related,
                                             const FloorRule& strict) {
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
    if (!passes_floor(candidate, reference, rule)) continue;
    const bool words = std::max(candidate.coverage, candidate.window_coverage) > 0;
    const bool meaning = by_meaning(candidate, reference, related);
    const MatchKind matched = words && meaning ? MatchKind::both
                              : words          ? MatchKind::words
                                               : MatchKind::meaning;
    ranked.push_back({candidate, fused_score(candidate, weights), matched,
                      !passes_floor(candidate, reference, strict)});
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
