#ifndef OSTRIVANE_EMBEDDING_TEXT_WINDOWS_H_
#define OSTRIVANE_EMBEDDING_TEXT_WINDOWS_H_

#include <cstddef>
#include <vector>

namespace ostrivane {

// Pieces of text in one window: the model's 256 less [CLS] and [SEP].
inline constexpr std::size_t WINDOW_PIECES = 254;

// Pieces that consecutive windows share, so that any passage of up to this
// many pieces (a few sentences, about 95 words) lies whole inside one window,
// and a longer one has at least this much of it in one window. Chosen by
// bench/retrieval: with a subject after small talk, an overlap of 64 found
// it first for 84% of queries, 128 for 91% (see the README).
inline constexpr std::size_t WINDOW_OVERLAP = 128;

// The most windows one document is cut into. Up to this many, consecutive
// windows start WINDOW_PIECES - WINDOW_OVERLAP = 126 pieces apart (some
// 129,000 pieces, about 100,000 words); past it the windows start further
// apart, so
// that they still spread evenly from the first piece to the last, leaving
// gaps between them.
inline constexpr std::size_t MAX_WINDOWS = 1024;

// A window: pieces [begin, end) of a document.
struct PieceRange {
  std::size_t begin;
  std::size_t end;

  bool operator==(const PieceRange&) const = default;
};

// The windows of a document of `piece_count` pieces, in order of their
// start. The first is always [0, min(piece_count, WINDOW_PIECES)), the
// opening that a single embedding of the text reads, and a document of no
// pieces has that one empty window. The last ends at piece_count, every
// window holds WINDOW_PIECES pieces but for a document shorter than one,
// and there are at most MAX_WINDOWS. O(windows).
std::vector<PieceRange> plan_windows(std::size_t piece_count);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_TEXT_WINDOWS_H_
