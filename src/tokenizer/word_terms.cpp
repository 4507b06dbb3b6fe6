#include "tokenizer/word_terms.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

namespace ostrivane {
namespace {

// Stop words as word_terms() writes them: folded, without diacritics. The
// letters that name programming languages ("c", "d", "r") are kept even where
// a language elides a word to them.
constexpr std::string_view STOP_WORDS[] = {
    // English
    "a", "about", "after", "all", "also", "am", "an", "and", "any", "are", "as", "at", "be",
    "because", "been", "before", "being", "but", "by", "can", "could", "did", "do", "does",
    "doing", "for", "from", "had", "has", "have", "having", "he", "her", "here", "him", "his",
    "how", "i", "if", "in", "into", "is", "it", "its", "just", "me", "my", "no", "not", "of",
    "off", "on", "or", "our", "out", "over", "s", "she", "should", "so", "some", "such", "t",
    "than", "that", "the", "their", "them", "then", "there", "these", "they", "this", "those",
    "to", "too", "up", "us", "very", "was", "we", "were", "what", "when", "where", "which",
    "while", "who", "why", "will", "with", "would", "you", "your",
    // French
    "au", "aux", "avec", "ce", "ces", "dans", "des", "du", "elle", "en", "est", "et",
    "il", "j", "je", "l", "la", "le", "les", "leur", "lui", "ma", "mais", "mes", "mon", "ne",
    "nous", "ou", "par", "pas", "pour", "qu", "que", "qui", "sa", "se", "ses", "son", "sur",
    "ta", "te", "tu", "un", "une", "vous",
    // Spanish and Portuguese
    "al", "como", "con", "da", "de", "del", "do", "el", "ella", "em", "es", "esta", "este",
    "eu", "lo", "los", "las", "mas", "mi", "muy", "nao", "nos", "o", "os", "para", "pero",
    "por", "sin", "su", "sus", "um", "uma", "y", "ya", "e",
    // German
    "auf", "aus", "bei", "das", "dem", "den", "der", "die", "ein", "eine", "einen", "er", "fur", "sie",
    "ich", "ist", "mit", "nicht", "sind", "und", "von", "wie", "zu", "zum", "zur",
    // Polish
    "ale", "czy", "dla", "jak", "jest", "ja", "na", "nie", "od", "po", "sie", "tak",
    "w", "z", "za", "ze",
};

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> set(std::begin(STOP_WORDS), std::end(STOP_WORDS));
  return set;
}

bool is_written_without_spaces(UChar32 c) {
  // The prolonged sound mark and the iteration marks belong to no one script.
  if (c == 0x30FC || c == 0x3005 || c == 0x309D || c == 0x309E || c == 0x30FD || c == 0x30FE) {
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA;
}

bool is_word_character(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_ND_MASK | U_GC_MC_MASK)) != 0;
}

bool is_mark(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_MN_MASK | U_GC_ME_MASK)) != 0; }

bool is_digit(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// Appends `c` folded and decomposed, without its marks unless `keep_marks`:
// the voicing marks of kana make another word, where a Latin accent is
// often left out in typing.
void append_normalised(UChar32 c, std::string& out, bool keep_marks = false) {
  // ASCII folds to itself but for capitals and decomposes to itself, and most text is ASCII.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  static const icu::Normalizer2* const decomposer = [] {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFKDInstance(status);
  }();
  static const icu::Normalizer2* const composer = [] {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFKCInstance(status);
  }();
  const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
  icu::UnicodeString parts(folded);
  if (keep_marks && composer != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString composed = composer->normalize(parts, status);
    if (U_SUCCESS(status)) parts = composed;
  } else if (!keep_marks && decomposer != nullptr) {
    decomposer->getDecomposition(folded, parts);
  }
  for (int32_t i = 0; i < parts.length();) {
    const UChar32 part = parts.char32At(i);
    i += U16_LENGTH(part);
    if (is_mark(part) && !keep_marks) continue;
    // A compatibility decomposition may bring back capitals ("Ⅻ").
    const UChar32 lower = u_foldCase(part, U_FOLD_CASE_DEFAULT);
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, lower);
    out.append(bytes, static_cast<std::size_t>(length));
  }
}

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> points;
  points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    points.push_back(c);  // negative for a byte that is not UTF-8
  }
  return points;
}

// The splitter's state over one text.
class TermWriter {
 public:
  explicit TermWriter(std::vector<WordTerm>& terms) : terms_(terms) {}

  void add_word_character(UChar32 c, std::size_t at) {
    end_run();
    if (word_.empty() && !in_word_) word_begin_ = at;
    in_word_ = true;
    if (word_characters_ < MAX_TERM_CODE_POINTS) append_normalised(c, word_);
    ++word_characters_;
    word_end_ = at + 1;
  }

  void add_joiner(UChar32 c, std::size_t at) {
    if (word_characters_ < MAX_TERM_CODE_POINTS) word_.push_back(static_cast<char>(c));
    ++word_characters_;
    word_end_ = at + 1;
  }

  void add_spaceless(UChar32 c, std::size_t at) {
    end_word();
    std::string normalised;
    append_normalised(c, normalised, true);
    if (!run_.empty()) {
      terms_.push_back({run_.back() + normalised, at - 1, at + 1});
    }
    run_.push_back(std::move(normalised));
    run_end_ = at + 1;
  }

  // A mark inside a word belongs to it, though the term drops it.
  void add_mark(std::size_t at) { word_end_ = at + 1; }

  bool in_word() const { return in_word_; }

  void end() {
    end_word();
    end_run();
  }

  void end_word() {
    if (in_word_ && !word_.empty()) terms_.push_back({std::move(word_), word_begin_, word_end_});
    word_.clear();
    in_word_ = false;
    word_characters_ = 0;
  }

 private:
  void end_run() {
    if (run_.size() == 1) terms_.push_back({std::move(run_.front()), run_end_ - 1, run_end_});
    run_.clear();
  }

  std::vector<WordTerm>& terms_;
  std::string word_;
  bool in_word_ = false;
  std::size_t word_begin_ = 0;
  std::size_t word_end_ = 0;
  std::size_t word_characters_ = 0;
  // The normalised characters of the current spaceless run; only the last
  // one is needed for the pairs, the first for a run of one.
  std::vector<std::string> run_;
  std::size_t run_end_ = 0;
};

}  // namespace

std::vector<WordTerm> word_terms(std::string_view text) {
  const std::vector<UChar32> points = code_points(text);
  std::vector<WordTerm> terms;
  TermWriter writer(terms);
  UChar32 previous = -1;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const UChar32 c = points[i];
    const UChar32 next = i + 1 < points.size() ? points[i + 1] : -1;
    if (c < 0) {
      writer.end();
    } else if (is_written_without_spaces(c)) {
      writer.add_spaceless(c, i);
    } else if (is_word_character(c)) {
      writer.add_word_character(c, i);
    } else if (is_mark(c) && writer.in_word()) {
      writer.add_mark(i);
    } else if (writer.in_word() && next >= 0 &&
               ((c == '_' && is_word_character(next) && !is_written_without_spaces(next)) ||
                ((c == '.' || c == ',' || c == '-') && is_digit(previous) && is_digit(next)))) {
      writer.add_joiner(c, i);
    } else {
      writer.end();
    }
    previous = c;
  }
  writer.end();
  return terms;
}

bool is_stop_word(std::string_view term) { return stop_words().contains(term); }

KeywordQuery parse_keyword_query(std::string_view text) {
  // Quote marks: the ASCII one and the typographic pair, which pasted text
  // often has.
  constexpr std::array<std::string_view, 3> QUOTES = {"\"", "\u201c", "\u201d"};
  std::vector<std::size_t> quotes;  // byte offsets of each quote mark
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const auto quote : QUOTES) {
      if (text.substr(i, quote.size()) == quote) {
        quotes.push_back(i);
        lengths.push_back(quote.size());
        i += quote.size() - 1;
        break;
      }
    }
  }
  // An unpaired last quote opens nothing.
  const std::size_t paired = quotes.size() - quotes.size() % 2;

  KeywordQuery query;
  std::unordered_set<std::string> seen;
  auto take = [&](std::string_view part, bool quoted) {
    std::vector<std::string> phrase;
    for (auto& term : word_terms(part)) {
      if (!is_stop_word(term.text) && seen.insert(term.text).second) query.terms.push_back(term.text);
      if (quoted) phrase.push_back(std::move(term.text));
    }
    if (phrase.size() >= 2) query.phrases.push_back(std::move(phrase));
  };
  std::size_t from = 0;
  for (std::size_t q = 0; q < quotes.size(); ++q) {
    take(text.substr(from, quotes[q] - from), q % 2 == 1 && q < paired);
    from = quotes[q] + lengths[q];
  }
  take(text.substr(from), false);
  return query;
}

}  // namespace ostrivane
