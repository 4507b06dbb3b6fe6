// The words of one record as the store keeps them, a value that the keyword
// table (tables/keyword_table.h) writes and reads back and the keyword index
// (index/keyword_index.h) takes; index/word_counts.h makes them from a
// record and reads their terms.

#ifndef OSTRIVANE_VECTORSTORE_RECORD_WORDS_H_
#define OSTRIVANE_VECTORSTORE_RECORD_WORDS_H_

#include <cstdint>
#include <string>

namespace ostrivane::vectorstore {

struct RecordWords {
  std::uint32_t title_length = 0;     // non-stop terms of the title
  std::uint32_t document_length = 0;  // non-stop terms of the document
  // Its distinct terms, in no particular order, as the table holds them:
  // lines "term<TAB>count in the title<TAB>count in the document". Read
  // them with for_each_term() (index/word_counts.h).
  std::string terms;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_RECORD_WORDS_H_
