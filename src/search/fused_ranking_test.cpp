#include "search/fused_ranking.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrivane::search {
namespace {

constexpr FusionWeights WEIGHTS = {0.5, 0.5, 0.45};

std::vector<std::int64_t> order(const std::vector<Candidate>& candidates, std::int64_t limit) {
  std::vector<std::int64_t> records;
  for (const auto& ranked : rank_candidates(candidates, limit, WEIGHTS)) {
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

TEST(FusedRanking, TheFloorKeepsWhatMatchesByWordsOrCloselyByMeaning) {
  const std::vector<Candidate> candidates = {
      {1, 0.60, 0.49},  // neither: dropped
      {2, 0.60, 0.50},  // by words
      {3, 0.45, 0.00},  // by meaning, at the floor
      {4, 0.46, 0.00},  // neither: dropped
  };
  EXPECT_EQ(order(candidates, 10), (std::vector<std::int64_t>{2, 3}));
}

TEST(FusedRanking, EqualScoresGoBySmallerDistanceThenRecordAndTheLimitCuts) {
  // Records 7 and 5 score 0.80 + 0.25 = 1.05 and 0.70 + 0.35 ... kept equal on purpose below.
  const std::vector<Candidate> candidates = {
      {7, 0.20, 0.5}, {5, 0.20, 0.5}, {9, 0.10, 0.7}, {3, 0.40, 1.0}};
  // Scores: 7 and 5 = 1.05, 9 = 1.25, 3 = 1.10.
  EXPECT_EQ(order(candidates, 10), (std::vector<std::int64_t>{9, 3, 5, 7}));
  EXPECT_EQ(order(candidates, 2), (std::vector<std::int64_t>{9, 3}));
  EXPECT_TRUE(order(candidates, 0).empty());
}

}  // namespace
}  // namespace ostrivane::search
