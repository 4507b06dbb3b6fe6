// The windows a document is cut into for embedding: where each starts and ends, in word pieces.

#ifndef OSTRIVANE_EMBEDDING_TEXT_WINDOWS_H_
#define OSTRIVANE_EMBEDDING_TEXT_WINDOWS_H_

#include <cstddef>
#include <span>
#include <vector>

#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// Pieces of text in the first window: the model's 256 less [CLS] and [SEP],
// the opening that a single embedding of the text reads.
inline constexpr std::size_t OPENING_PIECES = 254;

// Pieces of text in every later window, and the most pieces between the
// starts of two consecutive ones. Consecutive windows share at least
// WINDOW_PIECES - WINDOW_STRIDE = 80 pieces, so a passage of up to 81 pieces
// (a few sentences, about 60 words) lies whole inside one window.
//
// Chosen by bench/retrieval's placements of a subject at the start, in the
// middle and at the end of a long conversation, against the opening alone
// and longer windows (docs/benchmarks.md has every plan tried): every window
// of small talk is one more competitor, so a shorter window holds less
// besides the passage it matches, and one that starts with a sentence does
// not open with the tail of the one before.
inline constexpr std::size_t WINDOW_PIECES = 160;
inline constexpr std::size_t WINDOW_STRIDE = 80;

// The most windows one document is cut into, the first included. A document
// whose windows would be more (past some 41,000 to 82,000 pieces, about
// 30,000 to 60,000 words, by how its sentences fall) gets this many: the
// opening, then MAX_WINDOWS - 1 of WINDOW_PIECES pieces whose starts spread
// evenly from the first piece to the last, without regard to sentences, with
// gaps between them once they are more than WINDOW_PIECES apart.
inline constexpr std::size_t MAX_WINDOWS = 1024;

// A window: pieces [begin, end) of a document.
struct PieceRange {
  std::size_t begin;
  std::size_t end;

  bool operator==(const PieceRange&) const = default;
};

// The positions, in increasing order, of the pieces of `pieces` that start a
// sentence: those that follow a run of sentence-ending pieces (`enders`,
// e.g. the ids of ".", "?" and "!") and are not one themselves. The first
// piece is not reported. O(pieces.size() × enders.size()).
std::vector<std::size_t> sentence_starts(std::span<const TokenId> pieces,
                                         std::span<const TokenId> enders);

// The ids of ".", "?" and "!" in `tokenizer`'s vocabulary, for
// sentence_starts(). Throws VocabularyError if one is not a single piece.
std::vector<TokenId> sentence_enders(const WordPieceTokenizer& tokenizer);

// The windows of a document of `piece_count` pieces whose sentences start at
// `starts` (increasing; as sentence_starts() gives them), first the opening,
// then the later windows in order of their start.
//
// The opening is [0, min(piece_count, OPENING_PIECES)); a document of no
// pieces has that one empty window, and one of at most WINDOW_PIECES pieces
// has no other. Otherwise the later windows begin with [0, WINDOW_PIECES),
// and each next one starts at the last sentence start that lies at least
// WINDOW_STRIDE / 2 and at most WINDOW_STRIDE pieces after the start of the
// one before, or WINDOW_STRIDE after it when no sentence starts there. Each
// holds WINDOW_PIECES pieces but the last, which ends with the document.
// Past MAX_WINDOWS, the bounded spread above. O(windows + starts.size()).
std::vector<PieceRange> plan_windows(std::size_t piece_count,
                                     std::span<const std::size_t> starts);

// Where each window of `plan` lies in the text whose pieces lie at `spans`
// (as WordPieceTokenizer::located_pieces gives them): code points from the
// begin of its first piece to the end of its last, {0, 0} for the empty
// window of a text without pieces. Every window of `plan` must lie within
// `spans`. O(plan.size()).
std::vector<PieceSpan> window_spans(std::span<const PieceRange> plan,
                                    std::span<const PieceSpan> spans);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_TEXT_WINDOWS_H_
