#include "tokenizer/wordpiece_tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>

namespace ostrivane {
namespace {

constexpr std::size_t MAX_WORD_CHARS = 100;
constexpr std::string_view CONTINUATION_PREFIX = "##";
constexpr std::array<std::string_view, 5> MARKERS = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};

// The ranges BERT treats as CJK ideographs. Extension E is taken from
// U+2B920 rather than U+2B820, as Hugging Face's tokenizers library (the
// reference these ids must agree with) does.
bool is_cjk_ideograph(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The general category the reference tokeniser sees: it classifies
// characters with Unicode 8.0's tables, so characters assigned later have no
// category at all, and the few whose category has changed since keep their
// 8.0 one.
UCharCategory reference_category(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  if (age[0] > 8) return U_UNASSIGNED;
  switch (c) {
    case 0x166D:
    case 0x111C9:
      return U_OTHER_PUNCTUATION;
    case 0x1734:
      return U_NON_SPACING_MARK;
    case 0x1885:
    case 0x1886:
      return U_OTHER_LETTER;
    case 0xA9BD:
      return U_COMBINING_SPACING_MARK;
    default:
      return static_cast<UCharCategory>(u_charType(c));
  }
}

// Control, format, private-use and surrogate characters are dropped;
// unassigned ones are kept. Tab, newline and carriage return are control
// characters to Unicode but white space to BERT, so they stay to split words.
bool is_dropped(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c == 0 || c == 0xFFFD) return true;
  switch (reference_category(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

bool is_space(UChar32 c) {
  return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c);
}

bool is_punctuation(UChar32 c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return true;
  }
  return (U_MASK(reference_category(c)) & U_GC_P_MASK) != 0;
}

enum class AsciiClass : unsigned char { DROPPED, SPACE, PUNCTUATION, LETTER };

constexpr std::array<AsciiClass, 128> make_ascii_classes() {
  std::array<AsciiClass, 128> classes{};
  for (int c = 0; c < 128; ++c) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      classes[c] = AsciiClass::SPACE;
    } else if (c < 32 || c == 127) {
      classes[c] = AsciiClass::DROPPED;
    } else if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
               (c >= 123 && c <= 126)) {
      classes[c] = AsciiClass::PUNCTUATION;
    } else {
      classes[c] = AsciiClass::LETTER;
    }
  }
  return classes;
}

constexpr std::array<AsciiClass, 128> ASCII_CLASSES = make_ascii_classes();

const icu::Normalizer2& nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFD normaliser unavailable");
  return *normalizer;
}

}  // namespace

std::vector<std::string> read_vocabulary(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw VocabularyError("cannot open vocabulary " + file.string());
  std::vector<std::string> pieces;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pieces.push_back(std::move(line));
  }
  if (in.bad()) throw VocabularyError("cannot read vocabulary " + file.string());
  return pieces;
}

WordPieceTokenizer::WordPieceTokenizer(const std::vector<std::string>& vocabulary,
                                       std::size_t max_pieces)
    : vocabulary_size_(vocabulary.size()), max_pieces_(max_pieces) {
  if (max_pieces < 2) throw std::invalid_argument("max_pieces must leave room for [CLS] and [SEP]");
  for (std::size_t id = 0; id < vocabulary.size(); ++id) {
    std::string_view piece = vocabulary[id];
    const bool continuation = piece.starts_with(CONTINUATION_PREFIX);
    if (continuation) piece.remove_prefix(CONTINUATION_PREFIX.size());
    if (piece.empty()) continue;
    // A repeated piece keeps its last id, as a dictionary filled in file order would.
    (continuation ? continuations_ : word_starts_)
        .insert_or_assign(std::string(piece), static_cast<TokenId>(id));
    longest_piece_ = std::max(longest_piece_, piece.size());
  }
  auto id_of = [&](std::string_view piece) {
    auto found = word_starts_.find(piece);
    if (found == word_starts_.end()) {
      throw VocabularyError("vocabulary lacks the piece " + std::string(piece));
    }
    return found->second;
  };
  unk_id_ = id_of("[UNK]");
  cls_id_ = id_of("[CLS]");
  sep_id_ = id_of("[SEP]");
  for (std::string_view marker : MARKERS) {
    if (auto found = word_starts_.find(marker); found != word_starts_.end()) {
      markers_.emplace_back(marker, found->second);
    }
  }
}

// The state of one encode() call: the ids so far, the word being collected
// and the combining marks waiting for canonical ordering.
class WordPieceTokenizer::Encoder {
 public:
  // Collects at most `limit` ids before [SEP], [CLS] included.
  Encoder(const WordPieceTokenizer& tokenizer, std::size_t limit)
      : tokenizer_(tokenizer), normalizer_(nfd()), limit_(limit) {
    emit(tokenizer.cls_id_, {0, 0});
  }

  // Returns [CLS], the pieces, [SEP]; spans() then holds the place of each.
  std::vector<TokenId> encode(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length && !full()) {
      if (bytes[i] == '[' && take_marker(text.substr(i), i)) continue;
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) c = 0xFFFD;
      add_raw(c);
      ++source_;
    }
    flush_marks();
    end_word();
    if (ids_.size() > limit_) {
      ids_.resize(limit_);
      spans_.resize(limit_);
    }
    emit(tokenizer_.sep_id_, {source_, source_});
    return std::move(ids_);
  }

  std::vector<PieceSpan>& spans() { return spans_; }

 private:
  bool full() const { return ids_.size() >= limit_; }

  // If `rest` starts with a special marker, emits its id, advances `i` past it
  // and returns true.
  bool take_marker(std::string_view rest, std::size_t& i) {
    for (const auto& [marker, id] : tokenizer_.markers_) {
      if (rest.starts_with(marker)) {
        flush_marks();
        end_word();
        // A marker is ASCII: one code point per byte.
        emit(id, {source_, source_ + marker.size()});
        source_ += marker.size();
        i += marker.size();
        return true;
      }
    }
    return false;
  }

  // Takes one decoded character of the input, before normalisation.
  void add_raw(UChar32 c) {
    if (c < 0x80) {
      const AsciiClass kind = ASCII_CLASSES[c];
      if (kind == AsciiClass::DROPPED) return;
      // An ASCII character is a starter with no decomposition.
      flush_marks();
      if (kind == AsciiClass::SPACE) {
        end_word();
      } else if (kind == AsciiClass::PUNCTUATION) {
        end_word();
        append(c, source_);
        end_word();
      } else {
        append(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c, source_);
      }
      return;
    }
    if (is_dropped(c)) return;
    if (is_cjk_ideograph(c)) {
      flush_marks();
      end_word();
      decompose(c);
      flush_marks();
      end_word();
      return;
    }
    decompose(c);
  }

  // NFD, one character at a time: its full canonical decomposition, then
  // canonical ordering, which is a stable sort by combining class of each run
  // of marks (characters of non-zero class) between two starters. ICU's
  // normaliser sorts such a run by insertion, quadratic in its length; a
  // client can send one run of any length.
  void decompose(UChar32 c) {
    icu::UnicodeString mapping;
    if (!normalizer_.getDecomposition(c, mapping)) {
      take_decomposed(c);
      return;
    }
    for (int32_t k = 0; k < mapping.length(); k = mapping.moveIndex32(k, 1)) {
      take_decomposed(mapping.char32At(k));
    }
  }

  void take_decomposed(UChar32 c) {
    const uint8_t combining_class = normalizer_.getCombiningClass(c);
    if (combining_class == 0) {
      flush_marks();
      add_normalised(c, source_);
    } else if (reference_category(c) != U_NON_SPACING_MARK) {
      // Stripped accents are left out before sorting: a stable sort keeps the
      // order of the marks that remain whether or not they were there.
      marks_.push_back({combining_class, c, source_});
    }
  }

  void flush_marks() {
    // Every mark that survives stripping is a letter of the current word
    // (none is white space or punctuation, in any case), so a run of more
    // than MAX_WORD_CHARS of them makes that word [UNK] whatever their order.
    // Sorting only shorter runs bounds the sort's cost per character.
    if (marks_.size() <= MAX_WORD_CHARS) {
      std::stable_sort(marks_.begin(), marks_.end(), [](const Mark& a, const Mark& b) {
        return a.combining_class < b.combining_class;
      });
    }
    for (const Mark& mark : marks_) add_normalised(mark.c, mark.source);
    marks_.clear();
  }

  // Takes one character in NFD, from the code point `source` of the text.
  void add_normalised(UChar32 c, std::size_t source) {
    if (reference_category(c) == U_NON_SPACING_MARK) return;
    c = u_tolower(c);
    if (is_space(c)) {
      end_word();
    } else if (is_punctuation(c)) {
      end_word();
      append(c, source);
      end_word();
    } else {
      append(c, source);
    }
  }

  void append(UChar32 c, std::size_t source) {
    ++word_chars_;
    word_span_ = word_chars_ == 1 ? PieceSpan{source, source + 1}
                                  : PieceSpan{std::min(word_span_.begin, source),
                                              std::max(word_span_.end, source + 1)};
    if (word_chars_ > MAX_WORD_CHARS) return;  // the word is [UNK]; its text no longer matters
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    word_.append(reinterpret_cast<const char*>(buffer), n);
    char_ends_.push_back(word_.size());
    char_sources_.push_back(source);
  }

  void end_word() {
    if (word_chars_ == 0) return;
    if (word_chars_ > MAX_WORD_CHARS) {
      emit(tokenizer_.unk_id_, word_span_);
    } else {
      split_word();
    }
    word_.clear();
    char_ends_.clear();
    char_sources_.clear();
    word_chars_ = 0;
  }

  void emit(TokenId id, PieceSpan span) {
    ids_.push_back(id);
    spans_.push_back(span);
  }

  // From the first to the last code point that characters [first, last) of
  // word_ came from; canonical reordering can put a mark's source first.
  PieceSpan span_of(std::size_t first, std::size_t last) const {
    const auto [low, high] =
        std::minmax_element(char_sources_.begin() + static_cast<std::ptrdiff_t>(first),
                            char_sources_.begin() + static_cast<std::ptrdiff_t>(last));
    return {*low, *high + 1};
  }

  // Greedy longest-match-first split of word_ into vocabulary pieces.
  void split_word() {
    const std::size_t first = ids_.size();
    const std::string_view word = word_;
    std::size_t start = 0;
    std::size_t next_char = 0;  // index into char_ends_ of the first character after `start`
    while (start < word.size()) {
      const PieceMap& pieces = start == 0 ? tokenizer_.word_starts_ : tokenizer_.continuations_;
      bool matched = false;
      for (std::size_t k = char_ends_.size(); k > next_char; --k) {
        const std::size_t end = char_ends_[k - 1];
        if (end - start > tokenizer_.longest_piece_) continue;
        if (auto found = pieces.find(word.substr(start, end - start)); found != pieces.end()) {
          emit(found->second, span_of(next_char, k));
          start = end;
          next_char = k;
          matched = true;
          break;
        }
      }
      if (!matched) {
        ids_.resize(first);
        spans_.resize(first);
        emit(tokenizer_.unk_id_, word_span_);
        return;
      }
    }
  }

  const WordPieceTokenizer& tokenizer_;
  const icu::Normalizer2& normalizer_;
  const std::size_t limit_;  // ids before [SEP], [CLS] included
  struct Mark {
    uint8_t combining_class;
    UChar32 c;
    std::size_t source;
  };

  std::vector<TokenId> ids_;
  std::vector<PieceSpan> spans_;  // of each id
  std::size_t source_ = 0;  // the code point of the text being read
  std::vector<Mark> marks_;  // after the last starter
  std::string word_;
  std::vector<std::size_t> char_ends_;  // byte offset in word_ after each character
  std::vector<std::size_t> char_sources_;  // the code point of the text each came from
  PieceSpan word_span_{0, 0};  // over every character of the word, kept or not
  std::size_t word_chars_ = 0;
};

std::vector<TokenId> WordPieceTokenizer::encode(std::string_view text) const {
  return Encoder(*this, max_pieces_ - 1).encode(text);
}

std::vector<TokenId> WordPieceTokenizer::pieces(std::string_view text) const {
  return located_pieces(text).ids;
}

LocatedPieces WordPieceTokenizer::located_pieces(std::string_view text) const {
  Encoder encoder(*this, std::numeric_limits<std::size_t>::max());
  LocatedPieces located{encoder.encode(text), std::move(encoder.spans())};
  located.ids.pop_back();
  located.ids.erase(located.ids.begin());
  located.spans.pop_back();
  located.spans.erase(located.spans.begin());
  return located;
}

}  // namespace ostrivane
