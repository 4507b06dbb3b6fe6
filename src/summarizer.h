// Extractive summaries: a text condensed to its own best-scored sentences.
//
// All text is UTF-8, and every position, length and count below is in code
// points. Input need not be well-formed: each ill-formed byte sequence (the
// longest prefix of a valid sequence, or else a single byte) is read as one
// U+FFFD REPLACEMENT CHARACTER when characters are classified, split or
// lower-cased. Sentences and summaries are byte-exact slices of the input, so
// ill-formed bytes come back unchanged; only words() shows them as U+FFFD.
//
// Every function here keeps no state and may be called from any number of
// threads at once. Each throws std::bad_alloc when memory runs out; words()
// throws std::length_error for a text of 2 GiB or more, and summarize() for
// such a sentence, as the case mapping takes one piece of at most 2 GiB.

#ifndef OSTRIVANE_SUMMARIZER_H_
#define OSTRIVANE_SUMMARIZER_H_

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane {

// The words that carry no weight when sentences are scored: 65 distinct
// lower-case ASCII words, kept in ascending order so that is_stop_word can
// search them. Constant from before the first call.
inline constexpr std::array<std::string_view, 65> STOP_WORDS = {
    "a",    "about", "ai",    "all",     "an",    "and",     "are",
    "as",   "assistant",      "at",      "be",    "been",    "but",
    "by",   "can",   "chat",  "context", "do",    "for",     "from",
    "get",  "go",    "had",   "has",     "have",  "he",      "her",
    "his",  "i",     "if",    "in",      "is",    "it",      "me",
    "model",         "my",    "not",     "of",    "on",      "one",
    "or",   "out",   "say",   "she",     "so",    "summary", "that",
    "the",  "their", "there", "they",    "this",  "to",      "up",
    "user", "was",   "we",    "were",    "what",  "which",   "who",
    "will", "with",  "would", "you",
};

// Returns true when word equals one of STOP_WORDS exactly (case matters:
// callers pass lower-cased words). O(log 65).
constexpr bool is_stop_word(std::string_view word) {
  return std::binary_search(STOP_WORDS.begin(), STOP_WORDS.end(), word);
}

// Cuts text into its sentences, in order. A sentence ends after ".", "?" or
// "!" when a white-space character follows it, unless the three characters
// before that white space are an ASCII capital, an ASCII small letter and
// "." (as in "Mr."), or the end mark is preceded by a word character, "." and
// a word character (as in "e.g." or "1.2."). The white-space character that
// ends a sentence belongs to no sentence; everything else, further white space
// included, belongs to exactly one. Returns one more sentence than there are
// such breaks, so empty text gives one empty sentence, and the last sentence
// is empty when text ends at a break. The views point into text. O(n).
std::vector<std::string_view> split_sentences(std::string_view text);

// Returns the words of text in order of occurrence: the maximal runs of word
// characters (general category L*, Nd, Nl or No, and "_") in text's full
// default lower-case mapping in the root locale (so U+0130 becomes "i" and
// U+0307, and capital sigma becomes final sigma at the end of a word). O(n).
std::vector<std::string> words(std::string_view text);

// Returns text condensed to at most max_sentences of its sentences.
//
// Empty text gives "". Text with at most max_sentences sentences (an empty
// last sentence counted too) comes back unchanged. Otherwise every sentence is
// scored by the words in it: each occurrence of a word that is longer than two
// code points and not a stop word adds the word's count in the whole text
// divided by the highest such count, summed left to right in doubles; a
// sentence with fewer than 5 or more than 50 words (of any kind) has its score
// halved. The max_sentences best-scored sentences (the earlier one first on
// equal scores) are returned in text order, joined by single spaces.
//
// A max_sentences below 0 is taken as 0, which gives "" for any non-empty
// text. O(n) in the length of text, plus O(s log max_sentences) for s
// sentences.
std::string summarize(std::string_view text, int max_sentences = 5);

}  // namespace ostrivane

#endif  // OSTRIVANE_SUMMARIZER_H_
