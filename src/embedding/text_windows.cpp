#include "embedding/text_windows.h"

#include <algorithm>

namespace ostrivane {

std::vector<PieceRange> plan_windows(std::size_t piece_count) {
  if (piece_count <= WINDOW_PIECES) return {{0, piece_count}};
  const std::size_t span = piece_count - WINDOW_PIECES;  // the last window's start
  constexpr std::size_t STRIDE = WINDOW_PIECES - WINDOW_OVERLAP;
  const std::size_t windows = std::min(MAX_WINDOWS, (span + STRIDE - 1) / STRIDE + 1);
  std::vector<PieceRange> plan;
  plan.reserve(windows);
  // Up to the bound, windows start STRIDE apart and the last one is moved
  // back to end with the text, overlapping its neighbour more. Past it, the
  // starts are spread evenly over [0, span], which widens the stride.
  for (std::size_t i = 0; i + 1 < windows; ++i) {
    const std::size_t begin =
        windows < MAX_WINDOWS ? i * STRIDE : span * i / (MAX_WINDOWS - 1);
    plan.push_back({begin, begin + WINDOW_PIECES});
  }
  plan.push_back({span, piece_count});
  return plan;
}

}  // namespace ostrivane
