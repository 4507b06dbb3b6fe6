// libFuzzer harness for the term splitter and the query parser: any byte
// string must split into terms whose offsets rise within the text's code
// points, each term non-empty and no longer than MAX_TERM_CODE_POINTS
// characters of at most 18 bytes each (a compatibility decomposition may
// spell one character with several); and must parse into distinct non-stop
// terms and phrases of two or more terms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "tokenizer/word_terms.h"

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length; ++count) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t points = code_points(text);
  std::size_t last_begin = 0;
  for (const auto& term : ostrivane::word_terms(text)) {
    if (term.text.empty() || term.begin >= term.end || term.end > points) std::abort();
    if (term.begin < last_begin) std::abort();
    if (term.text.size() > 18 * ostrivane::MAX_TERM_CODE_POINTS) std::abort();
    last_begin = term.begin;
  }
  const auto query = ostrivane::parse_keyword_query(text);
  std::set<std::string> distinct;
  for (const auto& term : query.terms) {
    if (term.empty() || ostrivane::is_stop_word(term) || !distinct.insert(term).second) std::abort();
  }
  for (const auto& phrase : query.phrases) {
    if (phrase.size() < 2) std::abort();
  }
  return 0;
}
