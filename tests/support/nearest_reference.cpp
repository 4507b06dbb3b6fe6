#include "support/nearest_reference.h"

#include <algorithm>

#include "vectorstore/index/nearest_rows.h"

namespace ostrivane::testing {

NearestRecords::NearestRecords(std::int64_t n)
    : n_(static_cast<std::size_t>(std::max<std::int64_t>(n, 0))) {}

void NearestRecords::offer(std::size_t record, std::size_t window, double distance) {
  if (n_ == 0 || (nearest_.size() == n_ && distance >= nearest_.back().distance)) return;
  // After every record at the same distance: those were offered before.
  const auto at = std::upper_bound(
      nearest_.begin(), nearest_.end(), distance,
      [](double d, const NearestRecord& kept) { return d < kept.distance; });
  nearest_.insert(at, {record, window, distance});
  if (nearest_.size() > n_) nearest_.pop_back();
}

NearestRecord nearest_window(std::span<const float> windows, std::span<const float> query) {
  const vectorstore::RowDistance best = vectorstore::nearest_rows(windows, query, 1).at(0);
  return {0, best.row, best.distance};
}

std::vector<NearestRecord> nearest_records(const std::vector<std::vector<float>>& records,
                                           std::span<const float> query, std::int64_t n,
                                           const std::function<bool(std::size_t)>& ranked) {
  NearestRecords nearest(n);
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (ranked && !ranked(r)) continue;
    const NearestRecord best = nearest_window(records[r], query);
    nearest.offer(r, best.window, best.distance);
  }
  return nearest.nearest();
}

}  // namespace ostrivane::testing
