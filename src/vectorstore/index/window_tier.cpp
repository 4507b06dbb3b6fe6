#include "vectorstore/index/window_tier.h"

#include <algorithm>

#include "vectorstore/index/nearest_rows.h"

namespace ostrivane::vectorstore {

std::vector<WindowTier::Match> WindowTier::nearest(
    std::span<const float> query, std::int64_t n, const ExactWindows& exact_windows,
    std::optional<std::span<const std::size_t>> among) const {
  // Every record, or only those of `among`: the scan, the shortlist and the
  // final ranking see nothing else, so each tier's guarantee holds for the
  // ranked records as for the whole index.
  std::vector<std::size_t> every;
  std::size_t windows = 0;
  const std::span<const std::size_t> slots = ranked(among, every, windows);
  if (n <= 0 || slots.empty()) return {};
  const std::size_t keep = std::min(slots.size(), static_cast<std::size_t>(n));

  const std::vector<float> best = scores(query, slots, windows);
  std::vector<Match> matches;
  for (const std::size_t slot : shortlist(query, best, slots, keep)) {
    const RowDistance nearest_window = nearest_rows(exact_windows(slot), query, 1).at(0);
    matches.push_back({slot, nearest_window.row, nearest_window.distance});
  }
  // The shortlist ascends by slot, so a stable sort leaves ties in slot order.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.distance < b.distance; });
  matches.resize(std::min(keep, matches.size()));
  return matches;
}

}  // namespace ostrivane::vectorstore
