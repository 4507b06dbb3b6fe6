// The counting of a record's words into RecordWords, and the reading of
// their terms back: the one place that knows the lines of
// RecordWords::terms. Terms are those of tokenizer/word_terms.h without stop
// words; a record's title is title_of() (record.h).
//
// Both functions touch no database and are thread-safe.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_WORD_COUNTS_H_
#define OSTRIVANE_VECTORSTORE_INDEX_WORD_COUNTS_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "vectorstore/record.h"
#include "vectorstore/record_words.h"

namespace ostrivane::vectorstore {

// The words of a record's title and document. Linear in their size.
RecordWords words_of(const Record& record);

// Calls visit(term, in_title, in_document) for each term of `terms`, the
// RecordWords::terms of record `number`. Throws StoreError, naming the
// record, when they are malformed. Linear in their size.
void for_each_term(
    std::int64_t number, std::string_view terms,
    const std::function<void(std::string_view term, std::uint32_t in_title,
                             std::uint32_t in_document)>& visit);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_WORD_COUNTS_H_
