#include "search/window_coverage.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ostrivane::search {
namespace {

// The query "porto flat": porto weighs 2, flat 1.
constexpr std::size_t PORTO = 0;
constexpr std::size_t FLAT = 1;
const std::vector<double> QUERY = {2.0, 1.0};

// `length` words of no query term with the given terms at the given places.
std::vector<std::size_t> document(std::size_t length,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& at) {
  std::vector<std::size_t> terms(length, OTHER_WORD);
  for (const auto& [place, term] : at) terms[place] = term;
  return terms;
}

TEST(WindowCoverage, TakesTheBestWindowOfHandComputedScores) {
  struct Case {
    const char* what;
    std::vector<std::size_t> terms;
    double expected;
  };
  const std::vector<Case> cases = {
      // No window of 100 holds both: the better one alone, 2 × 1 / 1.3 of 3.
      {"apart", document(150, {{0, PORTO}, {120, FLAT}}), 2.0 / 1.3 / 3},
      // Both within terms 0 to 99, porto twice: 2 × 2 / 2.3 + 1 / 1.3 of 3.
      {"together", document(150, {{0, PORTO}, {50, PORTO}, {99, FLAT}, {140, FLAT}}),
       (4.0 / 2.3 + 1.0 / 1.3) / 3},
      // Shorter than a window: the whole document.
      {"short", document(10, {{3, FLAT}}), 1.0 / 1.3 / 3},
      {"none", document(300, {}), 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(best_window_coverage(c.terms, QUERY), c.expected, 1e-12) << c.what;
  }
}

TEST(WindowCoverage, AWindowSlidesPastWhatItLeavesBehind) {
  // Porto at 0, flat at 100: the window [1, 101) holds flat alone, [0, 100) porto alone; many
  // copies of flat far apart never add up.
  auto terms = document(400, {{0, PORTO}, {100, FLAT}, {250, FLAT}, {399, FLAT}});
  EXPECT_NEAR(best_window_coverage(terms, QUERY), 2.0 / 1.3 / 3, 1e-12);
  terms[101] = PORTO;
  EXPECT_NEAR(best_window_coverage(terms, QUERY), (2.0 / 1.3 + 1.0 / 1.3) / 3, 1e-12);
}

TEST(WindowCoverage, NothingToWeighIsZero) {
  EXPECT_EQ(best_window_coverage({}, QUERY), 0.0);
  EXPECT_EQ(best_window_coverage(document(5, {{0, PORTO}}), {}), 0.0);
  EXPECT_EQ(best_window_coverage(document(5, {{0, PORTO}}), std::vector<double>{0.0}), 0.0);
}

}  // namespace
}  // namespace ostrivane::search
