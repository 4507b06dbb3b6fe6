// The words of a text as a keyword index sees them: terms, each with where it
// stands in the text, and the few rules that turn a search query into terms
// and phrases.
//
// A term is a run of letters and digits, case-folded (Unicode simple case
// folding) with its diacritics removed (each character's canonical
// decomposition without its non-spacing marks), so that "Édith", "EDITH"
// and "edith" are one term. Inside a run:
//   - "_" joins, as code identifiers (snake_case, ERR_CONNECTION_REFUSED)
//     are searched whole and their parts would be common words;
//   - ".", "," and "-" join only between two digits, so that versions,
//     decimals, addresses and dates ("1.2.3", "3,5", "192.168.0.1",
//     "2024-04-18") stay one term, while "node.js" or "well-known" are two
//     words, as a query may write them apart;
//   - an apostrophe splits ("carla's" is "carla" and "s").
// Han, Hiragana and Katakana are written without spaces: each run of them
// becomes its overlapping pairs of characters ("東京都" is "東京", "京都"),
// and a lone such character stands for itself, so that any word of two or
// more characters in a query is found as consecutive pairs whatever the
// segmentation. Terms are kept to their first MAX_TERM_CODE_POINTS code
// points, so that a long token (a hash, base64) costs a bounded entry while
// still matching itself.
//
// Every function is linear in its input, thread-safe and never throws but
// std::bad_alloc. Bytes that are not UTF-8 separate terms, each counting as
// one code point.

#ifndef OSTRIVANE_TOKENIZER_WORD_TERMS_H_
#define OSTRIVANE_TOKENIZER_WORD_TERMS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane {

inline constexpr std::size_t MAX_TERM_CODE_POINTS = 64;

struct WordTerm {
  std::string text;   // the normalised term, UTF-8
  std::size_t begin;  // code-point offset of its first character in the source
  std::size_t end;    // code-point offset just past its last character
};

// Every term of `text`, stop words included, in the order they appear.
std::vector<WordTerm> word_terms(std::string_view text);

// Whether a normalised term is a stop word: a word of English, French,
// Spanish, Portuguese, German or Polish so common that it tells no
// conversation from another ("the", "in", "de", "und"...), which no index
// keeps and no query searches on its own.
bool is_stop_word(std::string_view term);

// A search query as terms. Its text is never syntax but for one thing: a
// stretch between two double quotes is a phrase, whose terms must stand
// consecutively (stop words included) where it matches. An unpaired quote,
// "*", "(", "NEAR", "-", "title:" and the like are plain text, whose letters
// and digits are words like any other.
struct KeywordQuery {
  // The distinct non-stop terms of the whole query, phrases' included, in
  // the order they first appear.
  std::vector<std::string> terms;
  // Each phrase of two or more terms, every term kept, stop words included.
  // A quoted stretch of one term is only that term.
  std::vector<std::vector<std::string>> phrases;
};

KeywordQuery parse_keyword_query(std::string_view text);

}  // namespace ostrivane

#endif  // OSTRIVANE_TOKENIZER_WORD_TERMS_H_
