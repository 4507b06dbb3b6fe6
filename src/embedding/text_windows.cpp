#include "embedding/text_windows.h"

#include <algorithm>
#include <string>

namespace ostrivane {

std::vector<std::size_t> sentence_starts(std::span<const TokenId> pieces,
                                         std::span<const TokenId> enders) {
  auto ends_sentence = [&](TokenId id) {
    return std::find(enders.begin(), enders.end(), id) != enders.end();
  };
  std::vector<std::size_t> starts;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (ends_sentence(pieces[i - 1]) && !ends_sentence(pieces[i])) starts.push_back(i);
  }
  return starts;
}

std::vector<TokenId> sentence_enders(const WordPieceTokenizer& tokenizer) {
  std::vector<TokenId> enders;
  for (const char* mark : {".", "?", "!"}) {
    const std::vector<TokenId> ids = tokenizer.pieces(mark);
    if (ids.size() != 1) throw VocabularyError(std::string("no single piece for '") + mark + "'");
    enders.push_back(ids.front());
  }
  return enders;
}

std::vector<PieceRange> plan_windows(std::size_t piece_count,
                                     std::span<const std::size_t> starts) {
  std::vector<PieceRange> plan{{0, std::min(piece_count, OPENING_PIECES)}};
  if (piece_count <= WINDOW_PIECES) return plan;
  auto next_start = starts.begin();
  for (std::size_t begin = 0;;) {
    if (plan.size() == MAX_WINDOWS) break;
    const std::size_t end = std::min(piece_count, begin + WINDOW_PIECES);
    plan.push_back({begin, end});
    if (end == piece_count) return plan;
    // The last sentence start in [begin + STRIDE / 2, begin + STRIDE]: never
    // less than half a stride, so that short sentences cannot multiply the
    // windows.
    const std::size_t earliest = begin + WINDOW_STRIDE / 2;
    const std::size_t latest = begin + WINDOW_STRIDE;
    next_start = std::lower_bound(next_start, starts.end(), earliest);
    auto past = std::upper_bound(next_start, starts.end(), latest);
    begin = past != next_start ? *(past - 1) : latest;
  }
  // Too long for the bound: the later windows spread evenly instead, which
  // widens the stride past WINDOW_STRIDE.
  plan.resize(1);
  const std::size_t span = piece_count - WINDOW_PIECES;  // the last window's start
  for (std::size_t i = 0; i + 1 < MAX_WINDOWS; ++i) {
    const std::size_t begin = span * i / (MAX_WINDOWS - 2);
    plan.push_back({begin, begin + WINDOW_PIECES});
  }
  return plan;
}

std::vector<PieceSpan> window_spans(std::span<const PieceRange> plan,
                                    std::span<const PieceSpan> spans) {
  std::vector<PieceSpan> placed;
  placed.reserve(plan.size());
  for (const PieceRange& window : plan) {
    placed.push_back(window.begin == window.end
                         ? PieceSpan{0, 0}
                         : PieceSpan{spans[window.begin].begin, spans[window.end - 1].end});
  }
  return placed;
}

}  // namespace ostrivane
