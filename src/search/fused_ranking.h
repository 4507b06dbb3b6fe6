// One ranking from two: by meaning and by words, and the floor that leaves out what is unrelated.
//
// A search draws its candidates from two rankings of the same records: by meaning, the smallest
// cosine distance between the query and any of a record's windows, and by words, a keyword
// score of the whole record and of its best window (window_coverage.h). This file puts them on
// one scale. Each candidate scores
//
//     fused = (1 - distance) + word_weight × coverage^word_power
//                            + window_weight × window_coverage^word_power
//                            + DATE_BOOST when it lies within the dates the query named
//
// where coverage, in [0, 1], is the share of the query's weight in words that the record
// matches (its keyword score over the largest score the query's words could reach; 0 when it
// matches none), and window_coverage the same share for its best window. Every part is absolute,
// not relative to the other candidates, so that a query whose words the store lacks (coverage 0
// everywhere) ranks by meaning alone, as a pure meaning search would. The power keeps a partial
// match by words (a query's common words in a record about something else) from outweighing a
// close match in meaning, while a record holding all of the query's rare words (a name, an
// identifier, an error message) rises to the top; the window's part lifts a record that says
// the query's words together over one that scatters them through a long text.
//
// A floor keeps a candidate that matches by words (the larger of its two coverages at least
// `words`) or by meaning: closely (distance at most `meaning`), or standing out from the rest,
// at least `margin` nearer than the MARGIN_RANK-th nearest candidate (the farthest when fewer)
// while within `reach`. A query about nothing stored finds every record about equally and far
// away; one about something stored finds that record well ahead of the others, even when small
// talk around it keeps its distance from being small.
//
// Two floors, for two kinds of caller. STRICT_FLOOR, for results shown while a person types,
// leaves out what is only loosely related, at the cost of some right answers. RELATED_FLOOR,
// for a search someone submitted and for an assistant, which judges relevance itself and loses
// more by a missing answer than by a weak one, leaves out only what is unrelated: a query about
// nothing stored, or of stop words alone, still finds nothing.
//
// The weights and thresholds were chosen on the tuning half of bench/retrieval's evaluation sets
// (memory_eval --tune; docs/search.md says how, docs/benchmarks.md gives the figures).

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
  double window_weight;
};

struct FloorRule {
  double words;    // coverage from which a candidate matches by words
  double meaning;  // cosine distance up to which a candidate matches by meaning
  double margin;   // lead over the MARGIN_RANK-th nearest that also matches by meaning
  double reach;    // the farthest distance at which such a lead counts
};

// What lying within a date phrase's days adds, when the phrase lifts those days rather than
// filtering by them (routes/chat_search.h): about what a close match in meaning has over a loose
// one, so that what the dates name comes first while the rest still follows.
inline constexpr double DATE_BOOST = 0.3;

// The weights the service ranks with.
inline constexpr FusionWeights DEFAULT_WEIGHTS = {0.1, 2.0, 0.7};

inline constexpr FloorRule STRICT_FLOOR = {0.50, 0.52, 0.22, 0.66};
inline constexpr FloorRule RELATED_FLOOR = {0.20, 0.76, 0.02, 0.50};

// Which floor a search applies.
enum class Floor { strict, related };

// The rule of `floor`.
const FloorRule& floor_rule(Floor floor);

// The rank of the candidate whose distance the margin of a floor is measured from.
inline constexpr std::size_t MARGIN_RANK = 10;

// One record found by either ranking, with its measures.
struct Candidate {
  std::int64_t record;
  double distance;         // cosine distance of its nearest window, in [0, 2]
  double coverage;         // in [0, 1]; 0 when it matches none of the query's words
  double window_coverage = 0;  // in [0, 1]; its best window's
  bool in_dates = false;        // within the days of a date phrase that lifts them
};

// How a ranked candidate matched: by words when it holds a word of the query (its passage then
// shows it), by meaning when it passes the related floor's meaning (closely or by its lead), by
// both when both; whichever floor kept it, so that a result reads the same under either.
enum class MatchKind { words, meaning, both };

struct RankedCandidate {
  Candidate candidate;
  double score;  // the fused score; larger ranks first
  MatchKind matched;
  bool weak;  // the strict floor would leave it out
};

// The fused score of one candidate under `weights`.
double fused_score(const Candidate& candidate, const FusionWeights& weights);

// Whether `rule` keeps `candidate`, `reference` being the distance of the MARGIN_RANK-th
// nearest candidate (the farthest when fewer).
bool passes_floor(const Candidate& candidate, double reference, const FloorRule& rule);

// The candidates `rule` keeps, best first by fused score; equal scores by smaller distance,
// then by smaller record number. At most `limit` of them; none for limit <= 0. Each record
// should appear once, and the candidates should include the MARGIN_RANK nearest of the records
// searched. `related` tells how each matched, `strict` which are weak. O(C log C) for C
// candidates.
std::vector<RankedCandidate> rank_candidates(std::span<const Candidate> candidates,
                                             std::int64_t limit, const FusionWeights& weights,
                                             const FloorRule& rule,
                                             const FloorRule& related = RELATED_FLOOR,
                                             const FloorRule& strict = STRICT_FLOOR);

}  // namespace ostrivane::search

#endif  // OSTRIVANE_SEARCH_FUSED_RANKING_H_
