// The brute-force answer to a search by meaning, against which tests and
// benchmarks check the store's tiers: every window of every ranked record
// scanned in float, each record at its best window, records ranked by that
// distance, ties in record order.
//
// The distance of a window is nearest_rows()'s: the float dot product that
// the tiers' contracts promise to reproduce exactly. Records are numbered
// 0, 1, 2, ... in the order they are given.

#ifndef OSTRIVANE_TESTS_SUPPORT_NEAREST_REFERENCE_H_
#define OSTRIVANE_TESTS_SUPPORT_NEAREST_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ostrivane::testing {

// A record among the nearest: its number, its window nearest to the query
// (the first of equals) and that window's distance, 1 - dot product.
struct NearestRecord {
  std::size_t record;
  std::size_t window;
  double distance;
};

// The `n` nearest of records offered one by one in ascending record order,
// wherever their distances come from (a float scan here, a matrix product
// in a benchmark). Not thread-safe.
class NearestRecords {
 public:
  // Keeps the `n` nearest; none for n <= 0.
  explicit NearestRecords(std::int64_t n);

  // Offers `record`, larger than every record offered before, at
  // `distance` through its window `window`. O(n).
  void offer(std::size_t record, std::size_t window, double distance);

  // The n nearest offered so far, nearest first, records at equal distance
  // in record order (every one offered when fewer).
  const std::vector<NearestRecord>& nearest() const { return nearest_; }

 private:
  std::size_t n_;
  std::vector<NearestRecord> nearest_;
};

// The record of `windows` (a non-zero whole number of windows of
// query.size() floats) at its window nearest to `query`: record 0.
NearestRecord nearest_window(std::span<const float> windows, std::span<const float> query);

// The `n` records of `records` (each a non-zero whole number of windows of
// query.size() floats) nearest to `query`, as the file comment says, among
// those `ranked` admits (all of them when it is empty). Empty for n <= 0.
// O(W·d) for W windows of d floats.
std::vector<NearestRecord> nearest_records(const std::vector<std::vector<float>>& records,
                                           std::span<const float> query, std::int64_t n,
                                           const std::function<bool(std::size_t)>& ranked = {});

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_TESTS_SUPPORT_NEAREST_REFERENCE_H_
