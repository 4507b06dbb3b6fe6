#include "embedding/text_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrivane {
namespace {

TEST(SentenceStartsTest, PiecesAfterARunOfEnders) {
  struct Case {
    std::vector<TokenId> pieces;
    std::vector<std::size_t> starts;
  };
  const std::vector<TokenId> enders = {1, 2};
  const std::vector<Case> cases = {
      {{}, {}},
      {{1}, {}},
      {{1, 4}, {1}},
      {{5, 1, 1, 7, 2, 9, 1}, {3, 5}},
      {{5, 6, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    EXPECT_EQ(sentence_starts(c.pieces, enders), c.starts);
  }
}

TEST(PlanWindowsTest, ShortAndSentencedDocuments) {
  struct Case {
    std::size_t pieces;
    std::vector<std::size_t> starts;
    std::vector<PieceRange> windows;
  };
  const std::vector<Case> cases = {
      {0, {}, {{0, 0}}},
      {1, {}, {{0, 1}}},
      {160, {50}, {{0, 160}}},
      {161, {}, {{0, 161}, {0, 160}, {80, 161}}},
      {254, {}, {{0, 254}, {0, 160}, {80, 240}, {160, 254}}},
      // Half a stride (40) and a whole one (80) are the nearest and the
      // furthest a sentence may pull the next start; without one, 80.
      {400,
       {30, 40, 120, 121, 200, 290},
       {{0, 254}, {0, 160}, {40, 200}, {120, 280}, {200, 360}, {280, 400}}},
      {1000,
       {},
       {{0, 254}, {0, 160}, {80, 240}, {160, 320}, {240, 400}, {320, 480}, {400, 560},
        {480, 640}, {560, 720}, {640, 800}, {720, 880}, {800, 960}, {880, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    EXPECT_EQ(plan_windows(c.pieces, c.starts), c.windows);
  }
}

// The opening first, the last window ending with the text, every later
// window at most WINDOW_PIECES long, starts rising by at most `stride`, and
// never more than MAX_WINDOWS.
void expect_spread(const std::vector<PieceRange>& plan, std::size_t pieces, std::size_t stride) {
  ASSERT_LE(plan.size(), MAX_WINDOWS);
  ASSERT_GE(plan.size(), 2u);
  EXPECT_EQ(plan.front(), (PieceRange{0, OPENING_PIECES}));
  EXPECT_EQ(plan[1].begin, 0u);
  EXPECT_EQ(plan.back().end, pieces);
  for (std::size_t i = 1; i < plan.size(); ++i) {
    EXPECT_LE(plan[i].end - plan[i].begin, WINDOW_PIECES);
    if (i > 1) {
      EXPECT_GT(plan[i].begin, plan[i - 1].begin);
      EXPECT_LE(plan[i].begin - plan[i - 1].begin, stride);
    }
  }
}

std::vector<std::size_t> every(std::size_t step, std::size_t pieces) {
  std::vector<std::size_t> starts;
  for (std::size_t s = step; s < pieces; s += step) starts.push_back(s);
  return starts;
}

TEST(PlanWindowsTest, LongDocumentsAreBoundedAndStillSpanTheWholeText) {
  // The longest documents that fit the bound without sentences (stride 80)
  // and with a sentence every 41 pieces (the shortest strides they allow).
  for (const auto& [pieces, step] : {std::pair<std::size_t, std::size_t>{81'920, 0},
                                     {42'062, 41}}) {
    SCOPED_TRACE(pieces);
    const std::vector<std::size_t> starts =
        step ? every(step, pieces + 1) : std::vector<std::size_t>{};
    const std::vector<PieceRange> plan = plan_windows(pieces, starts);
    expect_spread(plan, pieces, step ? step : 80);
    EXPECT_EQ(plan.size(), 1024u);
    EXPECT_EQ(plan.back(), (PieceRange{pieces - 160, pieces}));
    // One piece more, and the later windows spread evenly, all full.
    const std::vector<PieceRange> wider = plan_windows(pieces + 1, starts);
    expect_spread(wider, pieces + 1, step ? 42 : 81);
    EXPECT_EQ(wider.size(), 1024u);
    EXPECT_EQ(wider.back(), (PieceRange{pieces + 1 - 160, pieces + 1}));
  }
  // Up to a 64 MiB body of one-piece words, with sentences or none.
  expect_spread(plan_windows(500'000, {}), 500'000, 490);
  expect_spread(plan_windows(33'554'432, every(7, 33'554'432)), 33'554'432, 32'833);
  EXPECT_EQ(plan_windows(33'554'432, {}).size(), 1024u);
}

}  // namespace
}  // namespace ostrivane
