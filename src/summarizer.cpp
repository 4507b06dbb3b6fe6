#include "summarizer.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace ostrivane {
namespace {

static_assert(std::ranges::adjacent_find(STOP_WORDS, std::greater_equal{}) == STOP_WORDS.end(),
              "is_stop_word's binary search needs STOP_WORDS strictly ascending");

// Decodes the code point that starts at text[pos] and moves pos past it. An
// ill-formed sequence is consumed only up to the first byte that cannot
// continue it (so a valid character right after it is never swallowed) and
// gives a negative value.
inline UChar32 decode(std::string_view text, std::size_t& pos) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos, text.size(), c);
  return c;
}

// As decode(), with U+FFFD for an ill-formed sequence.
inline char32_t next_code_point(std::string_view text, std::size_t& pos) {
  UChar32 c;
  U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), pos, text.size(), c);
  return static_cast<char32_t>(c);
}

constexpr std::uint8_t WHITE_SPACE = 1;
constexpr std::uint8_t WORD_CHARACTER = 2;

// Most text is ASCII, so its classes are looked up instead of tested.
constexpr std::array<std::uint8_t, 128> ASCII_CLASSES = [] {
  std::array<std::uint8_t, 128> classes{};
  for (const char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20}) classes[c] = WHITE_SPACE;
  for (char32_t c = 0; c < 128; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      classes[c] = WORD_CHARACTER;
    }
  }
  return classes;
}();

bool is_white_space(char32_t c) {
  if (c < 0x80) return (ASCII_CLASSES[c] & WHITE_SPACE) != 0;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

bool is_word_character(char32_t c) {
  if (c < 0x80) return (ASCII_CLASSES[c] & WORD_CHARACTER) != 0;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) &
          (U_GC_L_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_end_mark(char32_t c) { return c == '.' || c == '?' || c == '!'; }

// before[0] is the character just before a white-space character, before[1]
// the one before that, and so on. Missing characters are NUL, which belongs
// to none of the classes tested here.
bool is_split_before(const std::array<char32_t, 4>& before) {
  if (!is_end_mark(before[0])) return false;
  const bool capital_small_stop = before[2] >= 'A' && before[2] <= 'Z' &&
                                  before[1] >= 'a' && before[1] <= 'z' && before[0] == '.';
  // The dotted group's fourth character must not be a line feed; it is the end
  // mark already tested, so only the first three remain to look at.
  const bool dotted_group = is_word_character(before[3]) && before[2] == '.' &&
                            is_word_character(before[1]);
  return !capital_small_stop && !dotted_group;
}

// Appends the well-formed UTF-8 form of text to out, ill-formed sequences
// replaced by U+FFFD.
void append_well_formed(std::string_view text, std::string& out) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (decode(text, pos) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, start, pos - start);
    }
  }
}

bool is_well_formed(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (decode(text, pos) < 0) return false;
  }
  return true;
}

// Appends the full default lower-case mapping of text to out. Final sigma
// depends on the characters around it, so text must hold whole sentences (or
// the whole text): white space is neither cased nor case-ignorable, so the
// context never reaches across a sentence break.
void append_lower_case(std::string_view text, std::string& out) {
  std::size_t ascii_prefix = 0;
  while (ascii_prefix < text.size() && static_cast<unsigned char>(text[ascii_prefix]) < 0x80) ++ascii_prefix;
  if (ascii_prefix == text.size()) {
    // No ASCII character has a context-dependent or multi-character mapping.
    const std::size_t start = out.size();
    out += text;
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
    }
    return;
  }
  std::string well_formed;
  std::string_view source = text;
  if (!is_well_formed(text.substr(ascii_prefix))) {
    well_formed.reserve(text.size() + 16);
    append_well_formed(text, well_formed);
    source = well_formed;
  }
  if (source.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw std::length_error("text to lower-case is 2 GiB or longer");
  }
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(source.size()));
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no language-specific mappings such as Turkish dotless i.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(source.data(), static_cast<int32_t>(source.size())),
                            sink, nullptr, status);
  // Well-formed input in the root locale leaves only allocation to fail.
  if (U_FAILURE(status)) throw std::bad_alloc();
}

// Calls on_word(word, code_points) for each maximal run of word characters in
// lowered, which must be well-formed UTF-8, in order.
template <class OnWord>
void for_each_word(std::string_view lowered, OnWord&& on_word) {
  std::size_t word_start = 0;
  std::size_t code_points = 0;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t start = pos;
    if (is_word_character(next_code_point(lowered, pos))) {
      if (code_points++ == 0) word_start = start;
    } else if (code_points != 0) {
      on_word(lowered.substr(word_start, start - word_start), code_points);
      code_points = 0;
    }
  }
  if (code_points != 0) on_word(lowered.substr(word_start), code_points);
}

// The words of every sentence, each replaced by a small number that stands
// for its spelling; words_end[i] is where sentence i's words end in word_ids.
struct WordOccurrences {
  std::vector<std::uint32_t> word_ids;
  std::vector<std::size_t> words_end;
  // Indexed by word id: whether the word counts towards scores, and how often
  // it occurs in the whole text.
  std::vector<bool> scored;
  std::vector<std::size_t> counts;
};

WordOccurrences find_words(const std::vector<std::string_view>& sentences, std::size_t text_size) {
  // All lowered sentences go into one buffer that is never reallocated while
  // the vocabulary holds views into it, so no word needs its own allocation.
  std::string lowered;
  std::vector<std::size_t> lowered_end;
  lowered_end.reserve(sentences.size());
  lowered.reserve(text_size);
  for (const std::string_view sentence : sentences) {
    append_lower_case(sentence, lowered);
    lowered_end.push_back(lowered.size());
  }

  WordOccurrences found;
  found.words_end.reserve(sentences.size());
  std::unordered_map<std::string_view, std::uint32_t> vocabulary;
  std::size_t start = 0;
  for (const std::size_t end : lowered_end) {
    for_each_word(std::string_view(lowered).substr(start, end - start),
                  [&](std::string_view word, std::size_t code_points) {
                    const auto [entry, added] =
                        vocabulary.try_emplace(word, static_cast<std::uint32_t>(found.counts.size()));
                    if (added) {
                      found.scored.push_back(code_points > 2 && !is_stop_word(word));
                      found.counts.push_back(0);
                    }
                    ++found.counts[entry->second];
                    found.word_ids.push_back(entry->second);
                  });
    found.words_end.push_back(found.word_ids.size());
    start = end;
  }
  return found;
}

// Scores are compared for exact equality when ranking, so every sum below is
// built in one fixed order from the same rounded terms.
std::vector<double> score_sentences(const WordOccurrences& found) {
  std::size_t max_count = 1;
  for (std::size_t id = 0; id < found.counts.size(); ++id) {
    if (found.scored[id]) max_count = std::max(max_count, found.counts[id]);
  }
  std::vector<double> frequency(found.counts.size(), 0.0);
  for (std::size_t id = 0; id < found.counts.size(); ++id) {
    if (found.scored[id]) frequency[id] = static_cast<double>(found.counts[id]) / static_cast<double>(max_count);
  }

  std::vector<double> scores;
  scores.reserve(found.words_end.size());
  std::size_t start = 0;
  for (const std::size_t end : found.words_end) {
    double score = 0.0;
    for (std::size_t i = start; i < end; ++i) {
      if (found.scored[found.word_ids[i]]) score += frequency[found.word_ids[i]];
    }
    const std::size_t word_count = end - start;
    if (word_count < 5 || word_count > 50) score *= 0.5;
    scores.push_back(score);
    start = end;
  }
  return scores;
}

// Returns the indices of the `keep` highest scores, the lower index first on
// equal scores, in ascending order.
std::vector<std::size_t> best_sentences(const std::vector<double>& scores, std::size_t keep) {
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + keep, order.end(), [&](std::size_t a, std::size_t b) {
    return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
  });
  order.resize(keep);
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace

std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> sentences;
  std::array<char32_t, 4> before{};
  std::size_t sentence_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (is_white_space(c) && is_split_before(before)) {
      sentences.push_back(text.substr(sentence_start, start - sentence_start));
      sentence_start = pos;
    }
    before = {c, before[0], before[1], before[2]};
  }
  sentences.push_back(text.substr(sentence_start));
  return sentences;
}

std::vector<std::string> words(std::string_view text) {
  std::string lowered;
  append_lower_case(text, lowered);
  std::vector<std::string> found;
  for_each_word(lowered, [&](std::string_view word, std::size_t) { found.emplace_back(word); });
  return found;
}

std::string summarize(std::string_view text, int max_sentences) {
  if (text.empty()) return {};
  const std::vector<std::string_view> sentences = split_sentences(text);
  const std::size_t keep = static_cast<std::size_t>(std::max(max_sentences, 0));
  if (sentences.size() <= keep) return std::string(text);

  const std::vector<double> scores = score_sentences(find_words(sentences, text.size()));
  std::string summary;
  bool first = true;
  for (const std::size_t index : best_sentences(scores, keep)) {
    if (!first) summary += ' ';
    summary += sentences[index];
    first = false;
  }
  return summary;
}

}  // namespace ostrivane
