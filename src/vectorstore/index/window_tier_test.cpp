// Both tiers of the search by meaning, the exact half-precision scan and the
// one-bit codes, against the one brute-force reference (a float scan of
// every window): the same cases through the interface they share, each tier
// held to what its header promises.

#include "vectorstore/index/window_tier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/nearest_reference.h"
#include "support/random_vectors.h"
#include "vectorstore/index/code_index.h"
#include "vectorstore/index/window_index.h"

namespace ostrivane::vectorstore {
namespace {

using testing::near;
using testing::NearestRecord;

constexpr std::size_t D = 384;

std::vector<float> random_unit(std::mt19937& random) { return testing::random_unit(D, random); }

// Whether the tier returns exactly the reference's records for a search of
// n among `ranked` records: the exact tier always, the codes when they rank
// every record again.
template <typename Tier>
bool answers_exactly(std::int64_t n, std::size_t ranked) {
  if constexpr (std::is_same_v<Tier, WindowIndex>) {
    return true;
  } else {
    return Tier::candidates(n) >= ranked;
  }
}

template <typename Tier>
struct Fixture {
  std::vector<std::vector<float>> records;
  Tier tier{D};
  WindowTier& index = tier;
  std::size_t exact_reads = 0;

  void add(std::vector<float> windows) {
    index.append(RecordWindows::of(windows, D));
    records.push_back(std::move(windows));
  }
  // Replaces the windows of the record in `slot`.
  void assign(std::size_t slot, std::vector<float> windows) {
    index.assign(slot, RecordWindows::of(windows, D));
    records[slot] = std::move(windows);
  }
  // Ranks the records of `among`, or every record when it is empty.
  std::vector<WindowTier::Match> nearest(const std::vector<float>& query, std::int64_t n,
                                         const std::vector<std::size_t>& among = {}) {
    return index.nearest(
        query, n,
        [&](std::size_t slot) {
          ++exact_reads;
          return records.at(slot);
        },
        among.empty() ? std::nullopt : std::optional<std::span<const std::size_t>>(among));
  }
  // The answer against the reference: the very same for the exact tier (and
  // for the codes when they rank every record again); otherwise as many
  // records, each among those ranked, at its exact distance and window,
  // in order, none nearer than the reference's at its rank.
  void expect_reference(const std::vector<float>& query, std::int64_t n,
                        const std::vector<std::size_t>& among = {}) {
    SCOPED_TRACE(n);
    std::vector<char> ranked(records.size(), among.empty());
    for (const std::size_t slot : among) ranked[slot] = 1;
    const std::vector<WindowTier::Match> found = nearest(query, n, among);
    const std::vector<NearestRecord> expected =
        testing::nearest_records(records, query, n, [&](std::size_t r) { return ranked[r] != 0; });
    ASSERT_EQ(found.size(), expected.size());
    const std::size_t ranked_count = std::count(ranked.begin(), ranked.end(), 1);
    if (answers_exactly<Tier>(n, ranked_count)) {
      for (std::size_t i = 0; i < found.size(); ++i) {
        ASSERT_EQ(found[i].slot, expected[i].record) << "rank " << i;
        ASSERT_EQ(found[i].window, expected[i].window) << "rank " << i;
        ASSERT_EQ(found[i].distance, expected[i].distance) << "rank " << i;
      }
      return;
    }
    std::vector<char> seen(records.size(), 0);
    for (std::size_t i = 0; i < found.size(); ++i) {
      ASSERT_LT(found[i].slot, records.size()) << "rank " << i;
      ASSERT_TRUE(ranked[found[i].slot]) << "rank " << i;
      ASSERT_FALSE(std::exchange(seen[found[i].slot], 1)) << "rank " << i;
      const NearestRecord exact = testing::nearest_window(records[found[i].slot], query);
      ASSERT_EQ(found[i].window, exact.window) << "rank " << i;
      ASSERT_EQ(found[i].distance, exact.distance) << "rank " << i;
      ASSERT_GE(found[i].distance, expected[i].distance) << "rank " << i;
      if (i > 0) {
        ASSERT_TRUE(found[i - 1].distance < found[i].distance ||
                    (found[i - 1].distance == found[i].distance &&
                     found[i - 1].slot < found[i].slot))
            << "rank " << i;
      }
    }
  }
};

template <typename Tier>
class WindowTierTest : public ::testing::Test {};

struct TierNames {
  template <typename Tier>
  static std::string GetName(int) {
    return std::is_same_v<Tier, WindowIndex> ? "WindowIndex" : "CodeIndex";
  }
};

using Tiers = ::testing::Types<WindowIndex, CodeIndex>;
TYPED_TEST_SUITE(WindowTierTest, Tiers, TierNames);

TYPED_TEST(WindowTierTest, RanksAsAFloatScanOfEveryWindow) {
  using F = Fixture<TypeParam>;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> windows(1, 6);
  auto scattered_owner = std::make_unique<F>();
  auto crowded_owner = std::make_unique<F>();
  F& scattered = *scattered_owner;
  F& crowded = *crowded_owner;
  const std::vector<float> centre = random_unit(random);
  for (int r = 0; r < 3000; ++r) {
    std::vector<float> a, b;
    for (int w = windows(random); w > 0; --w) {
      const auto x = random_unit(random);
      a.insert(a.end(), x.begin(), x.end());
      // Records crowded within distances that half rounding cannot tell apart.
      const auto y = near(centre, 0.02, random);
      b.insert(b.end(), y.begin(), y.end());
    }
    scattered.add(std::move(a));
    crowded.add(std::move(b));
  }
  // Exact duplicates tie; the earlier slot comes first.
  crowded.add(crowded.records[5]);
  crowded.add(crowded.records[5]);
  // Every kernel this processor runs, the fallbacks too, the fastest last.
  ScanKernels& kernels = TypeParam::scan_kernels();
  std::cout << "scan kernels exercised:";
  for (const std::string& kernel : kernels.names()) std::cout << " " << kernel;
  std::cout << "\n";
  for (auto kernel = kernels.names().rbegin(); kernel != kernels.names().rend(); ++kernel) {
    SCOPED_TRACE(*kernel);
    kernels.use(*kernel);
    for (F* fixture : {&scattered, &crowded}) {
      for (int q = 0; q < 3; ++q) {
        const auto query = q == 0 ? random_unit(random) : near(centre, 0.01, random);
        for (std::int64_t n : {-1, 0, 1, 5, 50, 3002, 3010}) fixture->expect_reference(query, n);
        // Only every seventh record, and the two duplicates at the end: a
        // limit of n gives n of them whenever there are n.
        std::vector<std::size_t> among;
        for (std::size_t slot = 3; slot < fixture->records.size(); slot += 7) among.push_back(slot);
        if (fixture == &crowded) among.insert(among.end(), {3000, 3001});
        for (std::int64_t n : {1, 5, 50, 430, 500}) fixture->expect_reference(query, n, among);
        EXPECT_EQ(fixture->nearest(query, 50, among).size(), 50u);
      }
    }
  }
  EXPECT_THROW(kernels.use("abacus"), std::invalid_argument);
  // Replacing a record's windows: it is found by its new windows only,
  // and its neighbours in the block keep theirs.
  const std::vector<float> target = random_unit(random);
  std::vector<float> replaced = random_unit(random);
  replaced.insert(replaced.end(), target.begin(), target.end());
  scattered.assign(17, replaced);
  scattered.expect_reference(target, 5);
  EXPECT_EQ(scattered.nearest(target, 1).at(0).slot, 17u);
  EXPECT_EQ(scattered.nearest(target, 1).at(0).window, 1u);
  // Erasing a record takes all its windows; the records after it move down a slot.
  const std::size_t windows_before = scattered.index.windows();
  scattered.index.erase(17);
  scattered.records.erase(scattered.records.begin() + 17);
  EXPECT_EQ(scattered.index.size(), 2999u);
  EXPECT_EQ(scattered.index.windows(), windows_before - 2);
  scattered.expect_reference(target, 5);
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
  scattered.expect_reference(target, 800);
  scattered.expect_reference(random_unit(random), 20);
}

// The exact tier reads the float windows of the few records half rounding
// could misplace; the codes read those of their candidates, no more.
TYPED_TEST(WindowTierTest, ReadsFewFloatWindowsWhenRecordsAreApart) {
  std::mt19937 random(3);
  auto fixture = std::make_unique<Fixture<TypeParam>>();
  for (int r = 0; r < 2000; ++r) fixture->add(random_unit(random));
  fixture->nearest(random_unit(random), 5);
  if constexpr (std::is_same_v<TypeParam, WindowIndex>) {
    EXPECT_LT(fixture->exact_reads, 50u);
  } else {
    EXPECT_EQ(fixture->exact_reads, CodeIndex::candidates(5));
  }
  EXPECT_EQ(fixture->index.size(), 2000u);
  EXPECT_EQ(fixture->index.windows(), 2000u);
}

// The exact tier needs the halves, which a record loaded from its codes
// lacks; the codes need only theirs.
TYPED_TEST(WindowTierTest, TakesTheFormOfTheWindowsItKeeps) {
  std::mt19937 random(5);
  auto fixture = std::make_unique<Fixture<TypeParam>>();
  fixture->add(random_unit(random));
  const std::vector<float> windows = random_unit(random);
  RecordWindows codes_only = RecordWindows::of(windows, D);
  codes_only.halves.reset();
  if constexpr (std::is_same_v<TypeParam, WindowIndex>) {
    EXPECT_THROW(fixture->index.append(codes_only), std::invalid_argument);
    EXPECT_THROW(fixture->index.assign(0, codes_only), std::invalid_argument);
    EXPECT_EQ(fixture->index.size(), 1u);
    EXPECT_EQ(fixture->nearest(fixture->records[0], 1).at(0).distance,
              testing::nearest_window(fixture->records[0], fixture->records[0]).distance);
  } else {
    fixture->index.append(codes_only);
    fixture->records.push_back(windows);
    EXPECT_EQ(fixture->index.size(), 2u);
    fixture->expect_reference(windows, 2);
  }
}

}  // namespace
}  // namespace ostrivane::vectorstore
