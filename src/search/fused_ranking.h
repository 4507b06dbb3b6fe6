// One ranking from two: by meaning and by words.
//
// A search draws its candidates from two rankings of the same records: by meaning, the smallest
// cosine distance between the query and any of a record's windows, and by words, a keyword
// score. This file puts them on one scale. Each candidate scores
//
//     fused = (1 - distance) + word_weight × coverage^word_power
//
// where coverage, in [0, 1], is the share of the query's weight in words that the record
// matches (its keyword score over the largest score the query's words could reach; 0 when it
// matches none). Both parts are absolute, not relative to the other candidates, so that a query
// whose words the store lacks (coverage 0 everywhere) ranks by meaning alone, as a pure meaning
// search would. The power keeps a partial match by words (a query's common words in a record
// about something else) from outweighing a close match in meaning, while a record holding all
// of the query's rare words (a name, an identifier, an error message) rises to the top.
//
// The floor keeps a candidate that matches by words (coverage at least words_floor) or by
// meaning: closely (distance at most meaning_floor), or standing out from the rest, at least
// meaning_margin nearer than the MARGIN_RANK-th nearest candidate (the farthest when fewer)
// while within meaning_reach. A query about nothing stored finds every record about equally and
// far away; one about something stored finds that record well ahead of the others, even when
// small talk around it keeps its distance from being small.
//
// The weights and thresholds were chosen on the tuning half of bench/retrieval's evaluation sets
// (memory_eval --tune; docs/benchmarks.md gives the figures on both halves).

#ifndef OSTRIVANE_SEARCH_FUSED_RANKING_H_
#define OSTRIVANE_SEARCH_FUSED_RANKING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrivane::search {

struct FusionWeights {
  double word_weight;
  double word_power;
  double words_floor;     // coverage from which a candidate matches by words
  double meaning_floor;   // cosine distance up to which a candidate matches by meaning
  double meaning_margin;  // lead over the MARGIN_RANK-th nearest that also matches by meaning
  double meaning_reach;   // the farthest distance at which such a lead counts
};

// The weights the service ranks with.
inline constexpr FusionWeights DEFAULT_WEIGHTS = {0.6, 2.0, 0.50, 0.30, 0.12, 0.68};

// The rank of the candidate whose distance the margin of the floor is measured from.
inline constexpr std::size_t MARGIN_RANK = 10;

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

// Whether the floor of `weights` keeps `candidate`, `reference` being the distance of the
// MARGIN_RANK-th nearest candidate (the farthest when fewer).
bool passes_floor(const Candidate& candidate, double reference, const FusionWeights& weights);

// The candidates the floor keeps, best first by fused score; equal scores by smaller distance,
// then by smaller record number. At most `limit` of them; none for limit <= 0. Each record
// should appear once, and the candidates should include the MARGIN_RANK nearest of the records
// searched. O(C log C) for C candidates.
std::vector<RankedCandidate> rank_candidates(std::span<const Candidate> candidates,
                                             std::int64_t limit, const FusionWeights& weights);

}  // namespace ostrivane::search

#endif  // OSTRIVANE_SEARCH_FUSED_RANKING_H_
