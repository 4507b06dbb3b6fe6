// The keyword index of a collection's records, in the store's database, and
// its BM25 ranking.
//
// Tables: `keyword_terms` (a row per term of a collection: its number and
// how many records hold it; a term no record holds has no row),
// `keyword_postings` (term, record, occurrences in the title and in the
// document), `keyword_lengths` (a record's title and document lengths in
// terms; a record without a row is not indexed yet) and `keyword_totals`
// (per collection: indexed records and the sums of their lengths). Terms are
// those of tokenizer/word_terms.h without stop words; a record's title is its
// first text metadata value under TITLE_KEY.
//
// Score (BM25F with one saturation over both fields): for each distinct
// query term t held by record r,
//   tf(t, r) = W_title · title_count / (1 - b + b · title_length / mean_title_length)
//            +           document_count / (1 - b + b · document_length / mean_document_length)
//   score(r) = Σ_t idf(t) · tf(t, r) / (k1 + tf(t, r)),
//   idf(t)   = ln(1 + (N - n(t) + 0.5) / (n(t) + 0.5)),
// N the indexed records of the collection, n(t) those holding t, means over
// them (a mean of 0 counts as 1). Each term adds less than idf(t), so a
// score lies in [0, Σ_t idf(t)); KeywordMatch carries both that bound and
// the number of query terms matched so a caller can set a floor.
// A phrase's terms count for a record only where the phrase stands in its
// title or document, its terms consecutive (stop words included).
//
// Every function throws StoreError on a database failure. None is
// thread-safe: the caller serialises use of the database. Writers run inside
// the caller's Transaction.

#ifndef OSTRIVANE_VECTORSTORE_KEYWORD_TABLE_H_
#define OSTRIVANE_VECTORSTORE_KEYWORD_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vectorstore/record.h"
#include "vectorstore/sqlite_database.h"

namespace ostrivane::vectorstore {

// The metadata key whose first text value is a record's title.
inline constexpr char TITLE_KEY[] = "title";

// Chosen on the tuning half of the memory evaluation set
// (bench/retrieval/keyword_eval.cpp): a low k1 lets a rare word found once
// count nearly in full, which is how names and identifiers are searched.
struct KeywordWeights {
  double k1 = 0.3;
  double b = 0.1;
  double title = 8.0;  // W_title
};

// One record that holds at least one query term.
struct KeywordMatch {
  std::int64_t number;          // the record's number
  std::string id;               // the record's id
  double score;                 // see above
  double best;                  // Σ idf(t) over the query's terms found in the collection
  std::size_t matched_terms;    // distinct query terms that counted for this record
  std::size_t query_terms;      // distinct non-stop terms of the query
};

// Creates the keyword tables when missing; every record already stored is
// so left unindexed.
void create_keyword_tables(SqliteDatabase& database);

// Indexes record `number` of `collection` under its title and document.
// The record must not be indexed already. O(terms of the record · log T).
void index_record_words(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                        const Record& record);

// Takes record `number` out of the index: its postings and lengths, and each
// term left with no record. Does nothing to a record not indexed.
// O(distinct terms of the record · log T).
void unindex_record_words(SqliteDatabase& database, std::int64_t collection,
                          std::int64_t number);

// Whether record `number` is indexed.
bool is_indexed(SqliteDatabase& database, std::int64_t number);

// Number of records of the collection not indexed yet. O(N).
std::size_t count_unindexed(SqliteDatabase& database, std::int64_t collection);

// The numbers of at most `limit` records of the collection not indexed yet,
// above `after`, in number order.
std::vector<std::int64_t> select_unindexed(SqliteDatabase& database, std::int64_t collection,
                                           std::int64_t after, std::int64_t limit);

// The `n` best records of the collection for `text` by the score above,
// best first (equal scores: the lower record number first), among `allowed`
// (sorted record numbers) when given. Only the first 64 distinct non-stop
// terms of the query count. Records that hold no query term, or
// only phrase terms where the phrase does not stand, are left out; empty for
// a query of stop words only. O(postings of the query's terms · log) plus,
// per phrase, reading and splitting the records that hold all its terms.
std::vector<KeywordMatch> rank_by_keywords(SqliteDatabase& database, std::int64_t collection,
                                           std::string_view text, std::int64_t n,
                                           const std::optional<std::vector<std::int64_t>>& allowed,
                                           const KeywordWeights& weights = {});

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_KEYWORD_TABLE_H_
