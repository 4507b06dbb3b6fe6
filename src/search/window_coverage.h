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
#include <limits>
#include <span>

namespace ostrivane::search {

// The terms of a window.
inline constexpr std::size_t WINDOW_TERMS = 100;

// The saturation of a term's count in a window, as the whole record's keyword score saturates.
inline constexpr double K1 = 0.3;

// A word of a document that is none of the query's terms.
inline constexpr std::size_t OTHER_WORD = std::numeric_limits<std::size_t>::max();

// The largest coverage, over the windows of a document, of a query whose distinct terms weigh
// `weights` (each >= 0; their idf in the store). `document` gives, for each of the document's
// terms in order (as word_terms gives them), the index in `weights` of the query term it is, or
// OTHER_WORD. 0 when the document holds none of them, the query is empty or its weights sum to
// 0. Thread-safe; O(document + weights).
double best_window_coverage(std::span<const std::size_t> document,
                            std::span<const double> weights);

}  // namespace ostrivane::search

#endif  // OSTRIVANE_SEARCH_WINDOW_COVERAGE_H_
