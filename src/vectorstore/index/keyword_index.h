// The postings of a collection's words in memory, built from keyword_table's
// rows when the store opens the collection and kept in step with every
// committed write, and their BM25 ranking.
//
// Score (BM25F with one saturation over both fields): for each distinct
// query term t held by record r,
//   tf(t, r) = W_title · title_count / (1 - b + b · title_length / mean_title_length)
//            +           document_count / (1 - b + b · document_length / mean_document_length)
//   score(r) = Σ_t idf(t) · tf(t, r) / (k1 + tf(t, r)),
//   idf(t)   = ln(1 + (N - n(t) + 0.5) / (n(t) + 0.5)),
// N the indexed records of the collection, n(t) those holding t, means over
// them (a mean of 0 counts as 1). Each term adds less than idf(t), so a
// score lies in [0, Σ_t idf(t)) over the query's terms, those no record
// holds included; KeywordMatch carries that bound and the
// number of query terms matched, from which a caller can set a floor.
// A phrase's terms count for a record only where the phrase stands in its
// title or document, its terms consecutive (stop words included).
//
// Memory: each distinct term's text and about 100 bytes more (term_table.h,
// posting_list.h), each posting two to four bytes in most cases, and about 60
// bytes per record.
//
// Not thread-safe: the owner guards it (Collection, with its rows' lock).

#ifndef OSTRIVANE_VECTORSTORE_INDEX_KEYWORD_INDEX_H_
#define OSTRIVANE_VECTORSTORE_INDEX_KEYWORD_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vectorstore/index/posting_list.h"
#include "vectorstore/index/term_table.h"
#include "vectorstore/record.h"
#include "vectorstore/record_words.h"

namespace ostrivane::vectorstore {

// Chosen on the tuning half of the memory evaluation set
// (bench/retrieval/keyword_eval.cpp): a low k1 lets a rare word found once
// count nearly in full, which is how names and identifiers are searched.
struct KeywordWeights {
  double k1 = 0.3;
  double b = 0.1;
  double title = 8.0;  // W_title
};

// A query term and its idf in the index.
struct WeightedTerm {
  std::string term;
  double idf;
};

// One record that holds at least one query term.
struct KeywordMatch {
  std::int64_t number;        // the record's number
  std::string id;             // the record's id (filled in by Collection)
  double score;               // see above
  double best;                // Σ idf(t) over the query's terms, n(t) = 0 for a term no record holds
  std::size_t matched_terms;  // distinct query terms that counted for this record
  std::size_t query_terms;    // distinct non-stop terms of the query (at most 64)
};

class KeywordIndex {
 public:
  // Adds the words of record `number`, which must not be in the index.
  // Counts above 65,535 count as 65,535. Throws StoreError, adding nothing,
  // when the words are malformed. Expected O(size of the words) when no
  // record was removed since the index was made (each posting goes at the
  // end of its list); when it takes the place of a removed one, per term
  // O(log of its postings) to find the place through the skip points
  // (posting_list.h), plus a move of the bytes after it.
  void add(std::int64_t number, const RecordWords& words);

  // Takes out record `number`, whose words are `words` (as added); does
  // nothing when it is not in the index. Per term, as add() in the middle.
  void remove(std::int64_t number, const RecordWords& words);

  // Whether record `number` is in the index. Expected O(1).
  bool contains(std::int64_t number) const { return slot_of_.contains(number); }

  // Number of records in the index.
  std::size_t records() const { return slots_.size() - free_slots_.size(); }

  // Gives back the spare capacity that adding left in the postings, as after
  // a build. O(postings).
  void shrink_to_fit();

  // The `n` best records for the query `text` (word_terms.h's
  // parse_keyword_query; only its first 64 terms count), best first, equal
  // scores by record number; among `allowed` (sorted record numbers) when
  // given. Records that hold no query term, or only phrase terms where the
  // phrase does not stand, are left out; empty for n <= 0 or a query of
  // stop words only. `read` gives a record's title and document to check a
  // phrase in, called only for records holding all its terms. O(postings of
  // the query's terms) plus a partial sort and the phrase checks; O(records)
  // of memory for the call.
  // The idf of each of the query terms of `text` (parse_keyword_query's
  // terms, only the first 64), as rank() weighs them: terms no record holds
  // included, in the query's order. Empty for a query of stop words only.
  // O(terms) lookups.
  std::vector<WeightedTerm> term_weights(std::string_view text) const;

  std::vector<KeywordMatch> rank(std::string_view text, std::int64_t n,
                                 const std::optional<std::vector<std::int64_t>>& allowed,
                                 const std::function<Record(std::int64_t number)>& read,
                                 const KeywordWeights& weights = {}) const;

 private:
  struct Slot {
    std::int64_t number = -1;  // -1 while free
    std::uint32_t title_length = 0;
    std::uint32_t document_length = 0;
  };
  struct TermCounts {
    std::string_view term;
    std::uint32_t in_title;
    std::uint32_t in_document;
  };

  TermTable terms_;
  std::vector<PostingList> postings_;  // by term number
  std::vector<TermCounts> parsed_;     // add()'s words, kept for its capacity
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
  std::uint64_t title_lengths_ = 0;
  std::uint64_t document_lengths_ = 0;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_KEYWORD_INDEX_H_
