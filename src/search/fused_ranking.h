// One ranking from two: by meaning and by words.
//
// A search draws its candidates from two rankings of the same records: by meaning, the smallest
// cosine distance between the query and any of a record's windows, and by words, a keyword
// score. This file puts them on one scale. Each candidate scores
//
//     fused = (1 - distance) + word_weight × coverage
//
// where coverage, in [0, 1], is the share of the query's weight in words that the record
// matches (its keyword score over the largest score the query's words could reach; 0 when it
// matches none). Both parts are absolute, not relative to the other candidates, so that a
// result's score means the same whatever else the store holds, and a query whose words the
// store lacks (coverage 0 everywhere) ranks by meaning alone, as a pure meaning search would.
//
// The floor keeps a candidate that matches by words (coverage at least words_floor) or closely
// enough by meaning (distance at most meaning_floor), and drops the rest. Both thresholds and
// the weight were chosen on the tuning half of bench/retrieval's evaluation sets (the README
// gives the figures).

#ifndef OSTRIVANE_SEARCH_FUSED_RANKING_H_
#define OSTRIVANE_SEARCH_FUSED_RANKING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrivane::search {

struct FusionWeights {
  double word_weight;
  double words_floor;    // coverage from which a candidate matches by words
  double meaning_floor;  // cosine distance up to which a candidate matches by meaning
};

// The weights the service ranks with.
inline constexpr FusionWeights DEFAULT_WEIGHTS = {0.5, 0.5, 0.45};

// One record found by either ranking, with both of its measures.
struct Candidate {
  std::int64_t record;
  double distance;  // cosine distance of its nearest window, in [0, 2]
  double coverage;  // in [0, 1]; 0 when it matches none of the query's words
};

struct RankedCandidate {
  Candidate candidate;
  double score;  // the fused score; larger ranks first
};

// The fused score of one candidate under `weights`.
double fused_score(const Candidate& candidate, const FusionWeights& weights);

// Whether the floor of `weights` keeps `candidate`.
bool passes_floor(const Candidate& candidate, const FusionWeights& weights);

// The candidates the floor keeps, best first by fused score; equal scores by smaller distance,
// then by smaller record number. At most `limit` of them; none for limit <= 0. Each record
// should appear once. O(C log C) for C candidates.
std::vector<RankedCandidate> rank_candidates(std::span<const Candidate> candidates,
                                             std::int64_t limit, const FusionWeights& weights);

}  // namespace ostrivane::search

#endif  // OSTRIVANE_SEARCH_FUSED_RANKING_H_
