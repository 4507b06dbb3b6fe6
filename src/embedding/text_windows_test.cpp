#include "embedding/text_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrivane {
namespace {

TEST(PlanWindowsTest, ShortAndNearShortDocuments) {
  struct Case {
    std::size_t pieces;
    std::vector<PieceRange> windows;
  };
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {254, {{0, 254}}},
      {255, {{0, 254}, {1, 255}}},
      {380, {{0, 254}, {126, 380}}},
      {381, {{0, 254}, {126, 380}, {127, 381}}},
      {1000,
       {{0, 254}, {126, 380}, {252, 506}, {378, 632}, {504, 758}, {630, 884}, {746, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    EXPECT_EQ(plan_windows(c.pieces), c.windows);
  }
}

// Every window full, the first at 0 and the last at the end, starts rising
// by at most `stride`, and never more than MAX_WINDOWS.
void expect_spread(std::size_t pieces, std::size_t stride) {
  SCOPED_TRACE(pieces);
  const std::vector<PieceRange> plan = plan_windows(pieces);
  ASSERT_LE(plan.size(), MAX_WINDOWS);
  EXPECT_EQ(plan.front(), (PieceRange{0, WINDOW_PIECES}));
  EXPECT_EQ(plan.back().end, pieces);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(plan[i].end - plan[i].begin, WINDOW_PIECES);
    if (i > 0) {
      EXPECT_GT(plan[i].begin, plan[i - 1].begin);
      EXPECT_LE(plan[i].begin - plan[i - 1].begin, stride);
    }
  }
}

TEST(PlanWindowsTest, LongDocumentsAreBoundedAndStillSpanTheWholeText) {
  // The last document that fits the bound at the normal stride of 126, and
  // documents past it, up to a 64 MiB body of one-piece words.
  expect_spread(254 + 126 * 1023, 126);
  EXPECT_EQ(plan_windows(254 + 126 * 1023).size(), 1024u);
  expect_spread(254 + 126 * 1023 + 1, 127);
  expect_spread(500'000, 489);
  expect_spread(33'554'432, 32'800);
  EXPECT_EQ(plan_windows(33'554'432).size(), 1024u);
}

}  // namespace
}  // namespace ostrivane
