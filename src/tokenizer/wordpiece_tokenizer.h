// BERT's uncased WordPiece tokeniser, which keeps where each piece lies in the text.

#ifndef OSTRIVANE_TOKENIZER_WORDPIECE_TOKENIZER_H_
#define OSTRIVANE_TOKENIZER_WORDPIECE_TOKENIZER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrivane {

// Index of a piece in a vocabulary.
using TokenId = std::int32_t;

// Where a piece lies in the text it came from: code points [begin, end),
// counted in the text as decoded (an ill-formed UTF-8 sequence counting as
// the one U+FFFD it reads as).
struct PieceSpan {
  std::size_t begin;
  std::size_t end;

  bool operator==(const PieceSpan&) const = default;
};

// Every piece of a text and, for each, where it lies: spans[i] is the place
// of ids[i].
struct LocatedPieces {
  std::vector<TokenId> ids;
  std::vector<PieceSpan> spans;
};

// Thrown when a vocabulary cannot be read or lacks a piece the tokeniser needs;
// what() names the file or the piece.
class VocabularyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a WordPiece vocabulary file: one piece per line, the piece on line i
// (counting from 0) having id i. A trailing "\r" on a line is dropped.
// Throws VocabularyError naming the file when it cannot be opened or read.
std::vector<std::string> read_vocabulary(const std::filesystem::path& file);

// BERT's uncased WordPiece tokeniser (lower-casing, accent stripping, CJK
// characters split into words of their own), producing the ids
// "[CLS] pieces... [SEP]". It gives the same ids as Hugging Face's tokenizers
// library (BertNormalizer, BertPreTokenizer, WordPiece) with this model's
// settings, quirks included.
//
// Text goes through these steps, on Unicode code points:
//  - the literal markers [PAD] [UNK] [CLS] [SEP] [MASK], written exactly so,
//    stand for their own ids wherever they appear;
//  - U+0000, U+FFFD and control, format and private-use characters are
//    dropped (tab, newline and carriage return excepted); White_Space
//    characters separate words;
//  - each CJK ideograph becomes a word of its own;
//  - the text is put in NFD, non-spacing marks (Mn) are dropped, and each
//    character is lower-cased on its own (no context-dependent rules such as
//    the Greek final sigma);
//  - each punctuation character (Unicode P*, or ASCII 33-47, 58-64, 91-96,
//    123-126) becomes a word of its own;
//  - each word is split greedily into the longest vocabulary pieces, later
//    pieces carrying the "##" prefix; a word longer than 100 characters, or
//    one that cannot be split, becomes [UNK].
// General categories are those of Unicode 8.0, as in the reference: a
// character assigned since then is kept as a letter whatever its category.
// Bytes that are not well-formed UTF-8 are decoded as U+FFFD, one per maximal
// ill-formed subsequence (as Python's errors="replace" does), and so are
// dropped without joining or splitting the text around them.
//
// Immutable after construction; encode() may be called from any number of
// threads at once.
class WordPieceTokenizer {
 public:
  // Builds the tokeniser over `vocabulary` (piece i has id i). Every encoding
  // holds at most `max_pieces` ids, the two markers included.
  // Throws VocabularyError naming the piece if [UNK], [CLS] or [SEP] is
  // missing, and std::invalid_argument if max_pieces < 2.
  WordPieceTokenizer(const std::vector<std::string>& vocabulary, std::size_t max_pieces);

  // Returns [CLS], the pieces of `text`, [SEP]: at most max_pieces ids, the
  // text's pieces past max_pieces - 2 being cut off. Accepts any bytes.
  // Work is linear in the length of the text read, and reading stops once
  // enough pieces are found.
  std::vector<TokenId> encode(std::string_view text) const;

  // Returns every piece of `text`, without [CLS] and [SEP] and without a
  // bound on their number: encode(text) is [CLS], the first max_pieces - 2 of
  // them, [SEP]. Linear in the length of the text.
  std::vector<TokenId> pieces(std::string_view text) const;

  // pieces(text), each with the code points of `text` it came from: from the
  // first to the last of the characters it holds (a character decomposed by
  // NFD counts whole, its stripped accents too; a stripped accent written as
  // a code point of its own is no part of a piece, nor is a dropped
  // character), the whole word for an [UNK] word, the
  // marker itself for a literal marker. Spans are non-empty and follow the
  // text's order (canonical reordering of combining marks aside). Linear in
  // the length of the text.
  LocatedPieces located_pieces(std::string_view text) const;

  // For testing and fuzzing: the number of pieces in the vocabulary (every id
  // encode() returns is below it) and the ids of the two markers.
  std::size_t vocabulary_size() const { return vocabulary_size_; }
  TokenId cls_id() const { return cls_id_; }
  TokenId sep_id() const { return sep_id_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using PieceMap = std::unordered_map<std::string, TokenId, StringHash, std::equal_to<>>;

  class Encoder;

  PieceMap word_starts_;     // pieces that may begin a word
  PieceMap continuations_;   // "##" pieces, stored without the prefix
  std::vector<std::pair<std::string, TokenId>> markers_;  // literal special markers
  std::size_t longest_piece_ = 0;  // in bytes, over both maps
  std::size_t vocabulary_size_ = 0;
  std::size_t max_pieces_ = 0;
  TokenId cls_id_ = 0;
  TokenId sep_id_ = 0;
  TokenId unk_id_ = 0;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_TOKENIZER_WORDPIECE_TOKENIZER_H_
