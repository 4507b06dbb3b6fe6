#include "search/fused_ranking.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrivane::search {
namespace {

// A linear weight keeps the arithmetic of the cases plain.
constexpr FusionWeights LINEAR = {0.5, 1.0, 0.0};
constexpr FloorRule FLOOR = {0.5, 0.45, 0.12, 0.70};

std::vector<std::int64_t> order(const std::vector<Candidate>& candidates, std::int64_t limit,
                                const FusionWeights& weights = LINEAR) {
  std::vector<std::int64_t> records;
  for (const auto& ranked : rank_candidates(candidates, limit, weights, FLOOR, FLOOR, FLOOR)) {
    records.push_back(ranked.candidate.record);
  }
  return records;
}

TEST(FusedRanking, WordsLiftARecordAboveOneCloserInMeaning) {
  // 1 - 0.40 + 0.5 × 1.0 = 1.10 against 1 - 0.30 = 0.70.
  EXPECT_EQ(order({{1, 0.30, 0.0}, {2, 0.40, 1.0}}, 5), (std::vector<std::int64_t>{2, 1}));
  // Without a word of the query, meaning decides alone.
  EXPECT_EQ(order({{1, 0.30, 0.0}, {2, 0.35, 0.0}}, 5), (std::vector<std::int64_t>{1, 2}));
  // Much closer in meaning beats a partial match by words: 0.90 against 1 - 0.5 + 0.25 = 0.75.
  EXPECT_EQ(order({{1, 0.10, 0.0}, {2, 0.50, 0.5}}, 5), (std::vector<std::int64_t>{1, 2}));
}

TEST(FusedRanking, APowerOfTheCoverageWeighsPartialMatchesLess) {
  // Squared: 1 - 0.30 + 0.5 × 0.25 = 0.825 against 0.70 for a partial match, where a linear
  // weight gives 0.95 for it; a full match counts in full either way.
  constexpr FusionWeights SQUARED = {0.5, 2.0, 0.0};
  EXPECT_DOUBLE_EQ(fused_score({1, 0.30, 0.5}, SQUARED), 0.825);
  EXPECT_DOUBLE_EQ(fused_score({1, 0.30, 0.5}, LINEAR), 0.95);
  EXPECT_DOUBLE_EQ(fused_score({1, 0.30, 1.0}, SQUARED), 1.2);
  // A partial match by words loses to one much closer in meaning only once squared.
  const std::vector<Candidate> pair = {{1, 0.20, 0.0}, {2, 0.40, 0.6}};
  EXPECT_EQ(order(pair, 5, LINEAR), (std::vector<std::int64_t>{2, 1}));   // 0.90 against 0.80
  EXPECT_EQ(order(pair, 5, SQUARED), (std::vector<std::int64_t>{1, 2}));  // 0.78 against 0.80
}

TEST(FusedRanking, TheFloorKeepsMatchesByWordsCloseOnesAndThoseThatStandOut) {
  const std::vector<Candidate> candidates = {
      {1, 0.60, 0.49},  // neither: dropped
      {2, 0.60, 0.50},  // by words
      {3, 0.45, 0.00},  // by meaning, at the floor
      {4, 0.49, 0.00},  // 0.13 ahead of the tenth nearest (0.62)
      {5, 0.51, 0.00},  // only 0.11 ahead: dropped
      {6, 0.62, 0.00}, {7, 0.62, 0.00}, {8, 0.62, 0.00}, {9, 0.62, 0.00}, {10, 0.62, 0.00},
      {11, 0.90, 0.00},  // the eleventh: the margin is measured from the tenth, not from it
  };
  EXPECT_EQ(order(candidates, 20), (std::vector<std::int64_t>{2, 3, 4}));
  // Standing out counts only within reach: the same lead, all of it 0.3 farther away.
  std::vector<Candidate> farther = candidates;
  for (Candidate& c : farther) c.distance += 0.3;
  EXPECT_EQ(order(farther, 20), (std::vector<std::int64_t>{2}));
  // A query about nothing stored: everything about equally far, nothing kept.
  EXPECT_TRUE(order({{1, 0.55, 0.0}, {2, 0.58, 0.1}, {3, 0.60, 0.0}}, 5).empty());
}

TEST(FusedRanking, TheBestWindowAddsItsOwnWeight) {
  // 1 - 0.4 + 0.5 × 0.6 + 0.25 × 0.6 = 1.05 against 1 - 0.4 + 0.5 × 0.6 + 0.25 × 0.2 = 0.95.
  constexpr FusionWeights WINDOWED = {0.5, 1.0, 0.25};
  EXPECT_DOUBLE_EQ(fused_score({1, 0.4, 0.6, 0.6}, WINDOWED), 1.05);
  EXPECT_EQ(order({{1, 0.4, 0.6, 0.2}, {2, 0.4, 0.6, 0.6}}, 5, WINDOWED),
            (std::vector<std::int64_t>{2, 1}));
  // A window matching by words passes the floor though the whole record's share does not.
  EXPECT_EQ(order({{1, 0.9, 0.3, 0.55}}, 5), (std::vector<std::int64_t>{1}));
}

TEST(FusedRanking, DaysALiftedDatePhraseNamesComeFirst) {
  // 1 - 0.5 + 0.3 = 0.8 against 1 - 0.3 = 0.7; the lift is no floor: both stay.
  EXPECT_DOUBLE_EQ(fused_score({1, 0.5, 0.0, 0.0, true}, LINEAR), 0.8);
  EXPECT_EQ(order({{1, 0.3, 0.0}, {2, 0.4, 0.0, 0.0, true}}, 5), (std::vector<std::int64_t>{2, 1}));
}

TEST(FusedRanking, EachResultSaysHowItMatchedAndWhetherWeakly) {
  constexpr FloorRule LOOSE = {0.2, 0.6, 0.12, 0.70};
  std::vector<Candidate> candidates = {
      {1, 0.30, 0.9},  // words and meaning, under either rule
      {2, 0.75, 0.6},  // words only
      {3, 0.40, 0.0},  // meaning only
      {4, 0.55, 0.25},  // both under the loose rule, neither under the strict one: weak
      {5, 0.80, 0.1},  // neither under either rule: left out
  };
  // The tenth nearest at 0.65, which 4 leads by too little to stand out.
  for (int i = 6; i <= 12; ++i) candidates.push_back({i, 0.65, 0.0});
  struct Expected {
    std::int64_t record;
    MatchKind matched;
    bool weak;
  };
  const std::vector<Expected> expected = {{1, MatchKind::both, false},
                                          {3, MatchKind::meaning, false},
                                          {4, MatchKind::both, true},
                                          {2, MatchKind::words, false}};
  const auto ranked = rank_candidates(candidates, 4, LINEAR, LOOSE, LOOSE, FLOOR);
  ASSERT_EQ(ranked.size(), expected.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    EXPECT_EQ(ranked[i].candidate.record, expected[i].record) << i;
    EXPECT_EQ(ranked[i].matched, expected[i].matched) << i;
    EXPECT_EQ(ranked[i].weak, expected[i].weak) << i;
  }
}

TEST(FusedRanking, EqualScoresGoBySmallerDistanceThenRecordAndTheLimitCuts) {
  const std::vector<Candidate> candidates = {
      {7, 0.20, 0.5}, {5, 0.20, 0.5}, {9, 0.10, 0.7}, {3, 0.40, 1.0}};
  // Scores: 7 and 5 = 1.05, 9 = 1.25, 3 = 1.10.
  EXPECT_EQ(order(candidates, 10), (std::vector<std::int64_t>{9, 3, 5, 7}));
  EXPECT_EQ(order(candidates, 2), (std::vector<std::int64_t>{9, 3}));
  EXPECT_TRUE(order(candidates, 0).empty());
}

}  // namespace
}  // namespace ostrivane::search
