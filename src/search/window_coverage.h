// How well the best stretch of a document matches a query's words: the keyword score of its best
// window, so that a fact said once in a long conversation counts as much as in a short one.
//
// A window is WINDOW_TERMS consecutive terms of the document (stop words included; the whole
// document when shorter). A window's score is, over the distinct query terms t it holds,
//   Σ_t idf(t) · c(t) / (K1 + c(t)),
// c(t) the occurrences of t in it, and its coverage that score over Σ_t idf(t) across every
// query term, held or not: a share in [0, 1) as the whole record's coverage is. No length
// normalisation: every window but a short document's has the same length.

#ifndef OSTRIVANE_SEARCH_WINDOW_COVERAGE_H_
#define OSTRIVANE_SEARCH_WINDOW_COVERAGE_H_

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace ostrivane::search {

// The terms of a window.
inline constexpr std::size_t WINDOW_TERMS = 100;

// The saturation of a term's count in a window, as the whole record's keyword score saturates.
inline constexpr double K1 = 0.3;

// A query term and its weight (its idf in the store).
struct QueryTerm {
  std::string term;
  double weight;
};

// The largest coverage of `query` (distinct terms, weights >= 0) over the windows of `document`
// (its terms in order, as word_terms gives their texts). 0 when the document holds none of them,
// the query is empty or its weights sum to 0. Thread-safe; O(document + query) expected.
double best_window_coverage(std::span<const std::string> document,
                            std::span<const QueryTerm> query);

}  // namespace ostrivane::search

#endif  // OSTRIVANE_SEARCH_WINDOW_COVERAGE_H_
