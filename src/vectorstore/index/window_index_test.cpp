#include "vectorstore/index/window_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <random>
#include <utility>
#include <vector>

#include "vectorstore/index/nearest_rows.h"

namespace ostrivane::vectorstore {
namespace {

constexpr std::size_t D = 384;

std::vector<float> unit(std::vector<float> v) {
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

std::vector<float> random_unit(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(D);
  for (float& x : v) x = normal(random);
  return unit(std::move(v));
}

// `base` moved by `spread` in a random direction, made unit again: with a
// small spread, many records sit closer to each other than half rounding.
std::vector<float> near(const std::vector<float>& base, float spread, std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v = base;
  for (float& x : v) x += spread * normal(random) / std::sqrt(static_cast<float>(D));
  return unit(std::move(v));
}

// The float reference: every window of the records of `among` (all of them
// when empty) ranked by nearest_rows, then each record at its first
// (nearest) window. Rows lie record after record, so windows at equal
// distance come in record order, and a record's equally near windows in
// their own order.
std::vector<WindowIndex::Match> float_scan(const std::vector<std::vector<float>>& records,
                                           const std::vector<float>& query, std::int64_t n,
                                           const std::vector<std::size_t>& among) {
  std::vector<char> ranked_slot(records.size(), among.empty());
  for (const std::size_t slot : among) ranked_slot[slot] = 1;
  std::vector<float> matrix;
  std::vector<std::size_t> owner, ordinal;
  for (std::size_t slot = 0; slot < records.size(); ++slot) {
    if (!ranked_slot[slot]) continue;
    matrix.insert(matrix.end(), records[slot].begin(), records[slot].end());
    for (std::size_t w = 0; w < records[slot].size() / D; ++w) {
      owner.push_back(slot);
      ordinal.push_back(w);
    }
  }
  std::vector<WindowIndex::Match> ranked;
  std::vector<char> seen(records.size(), 0);
  for (const RowDistance& window :
       nearest_rows(matrix, query, static_cast<std::int64_t>(owner.size()))) {
    if (std::exchange(seen[owner[window.row]], 1)) continue;
    if (static_cast<std::int64_t>(ranked.size()) >= n) break;
    ranked.push_back({owner[window.row], ordinal[window.row], window.distance});
  }
  return ranked;
}

struct Fixture {
  std::vector<std::vector<float>> records;
  WindowIndex index{D};
  std::size_t exact_reads = 0;

  void add(std::vector<float> windows) {
    index.append(WindowIndex::Halves(windows, D));
    records.push_back(std::move(windows));
  }
  // Replaces the windows of the record in `slot`.
  void assign(std::size_t slot, std::vector<float> windows) {
    index.assign(slot, WindowIndex::Halves(windows, D));
    records[slot] = std::move(windows);
  }
  // Ranks the records of `among`, or every record when it is empty.
  std::vector<WindowIndex::Match> nearest(const std::vector<float>& query, std::int64_t n,
                                          const std::vector<std::size_t>& among = {}) {
    return index.nearest(
        query, n,
        [&](std::size_t slot) {
          ++exact_reads;
          return records.at(slot);
        },
        among.empty() ? std::nullopt : std::optional<std::span<const std::size_t>>(among));
  }
  void expect_exact(const std::vector<float>& query, std::int64_t n,
                    const std::vector<std::size_t>& among = {}) {
    SCOPED_TRACE(n);
    const std::vector<WindowIndex::Match> found = nearest(query, n, among);
    const std::vector<WindowIndex::Match> expected = float_scan(records, query, n, among);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      ASSERT_EQ(found[i].slot, expected[i].slot) << "rank " << i;
      ASSERT_EQ(found[i].window, expected[i].window) << "rank " << i;
      ASSERT_EQ(found[i].distance, expected[i].distance) << "rank " << i;
    }
  }
};

TEST(WindowIndexTest, RanksExactlyAsAFloatScanOfEveryWindow) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> windows(1, 6);
  Fixture scattered, crowded;
  const std::vector<float> centre = random_unit(random);
  for (int r = 0; r < 3000; ++r) {
    std::vector<float> a, b;
    for (int w = windows(random); w > 0; --w) {
      const auto x = random_unit(random);
      a.insert(a.end(), x.begin(), x.end());
      // Records crowded within distances that half rounding cannot tell apart.
      const auto y = near(centre, 0.02f, random);
      b.insert(b.end(), y.begin(), y.end());
    }
    scattered.add(std::move(a));
    crowded.add(std::move(b));
  }
  // Exact duplicates tie; the earlier slot comes first.
  crowded.add(crowded.records[5]);
  crowded.add(crowded.records[5]);
  // Every kernel this processor runs, the fallbacks too.
  const std::vector<std::string> kernels = WindowIndex::scan_kernels();
  std::cout << "scan kernels exercised:";
  for (const std::string& kernel : kernels) std::cout << " " << kernel;
  std::cout << "\n";
  for (auto kernel = kernels.rbegin(); kernel != kernels.rend(); ++kernel) {
    SCOPED_TRACE(*kernel);
    WindowIndex::use_scan_kernel(*kernel);
    for (Fixture* fixture : {&scattered, &crowded}) {
      for (int q = 0; q < 3; ++q) {
        const auto query = q == 0 ? random_unit(random) : near(centre, 0.01f, random);
        for (std::int64_t n : {-1, 0, 1, 5, 50, 3002, 3010}) fixture->expect_exact(query, n);
        // Only every seventh record, and the two duplicates at the end: a
        // limit of n gives n of them whenever there are n.
        std::vector<std::size_t> among;
        for (std::size_t slot = 3; slot < fixture->records.size(); slot += 7) among.push_back(slot);
        if (fixture == &crowded) among.insert(among.end(), {3000, 3001});
        for (std::int64_t n : {1, 5, 50, 430, 500}) fixture->expect_exact(query, n, among);
        EXPECT_EQ(fixture->nearest(query, 50, among).size(), 50u);
      }
    }
  }
  EXPECT_THROW(WindowIndex::use_scan_kernel("abacus"), std::invalid_argument);
  // Replacing a record's windows: it is found by its new windows only,
  // and its neighbours in the block keep theirs.
  const std::vector<float> target = random_unit(random);
  std::vector<float> replaced = random_unit(random);
  replaced.insert(replaced.end(), target.begin(), target.end());
  scattered.assign(17, replaced);
  scattered.expect_exact(target, 5);
  EXPECT_EQ(scattered.nearest(target, 1).at(0).slot, 17u);
  EXPECT_EQ(scattered.nearest(target, 1).at(0).window, 1u);
  // Erasing a record takes all its windows; the records after it move down a slot.
  const std::size_t windows_before = scattered.index.windows();
  scattered.index.erase(17);
  scattered.records.erase(scattered.records.begin() + 17);
  EXPECT_EQ(scattered.index.size(), 2999u);
  EXPECT_EQ(scattered.index.windows(), windows_before - 2);
  scattered.expect_exact(target, 5);
  EXPECT_GT(scattered.nearest(target, 1).at(0).distance, 0.5);
  // Replacing most records leaves holes in the block, which are closed by
  // moving every record; each keeps its own windows.
  for (std::size_t slot = 0; slot < 2999; slot += 2) {
    std::vector<float> windows = random_unit(random);
    if (slot % 4 == 0) windows.insert(windows.end(), target.begin(), target.end());
    scattered.assign(slot, std::move(windows));
  }
  for (std::size_t slot = 1; slot < 2999; slot += 2) scattered.assign(slot, random_unit(random));
  EXPECT_EQ(scattered.index.windows(), 2999u + 750u);
  scattered.expect_exact(target, 800);
  scattered.expect_exact(random_unit(random), 20);
}

TEST(WindowIndexTest, ReadsFewFloatWindowsWhenRecordsAreApart) {
  std::mt19937 random(3);
  Fixture fixture;
  for (int r = 0; r < 2000; ++r) fixture.add(random_unit(random));
  fixture.nearest(random_unit(random), 5);
  EXPECT_LT(fixture.exact_reads, 50u);
  EXPECT_EQ(fixture.index.size(), 2000u);
  EXPECT_EQ(fixture.index.windows(), 2000u);
}

}  // namespace
}  // namespace ostrivane::vectorstore
