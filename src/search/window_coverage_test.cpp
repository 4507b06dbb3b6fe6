#include "search/window_coverage.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrivane::search {
namespace {

// `length` filler terms with the given terms at the given places.
std::vector<std::string> document(std::size_t length,
                                  const std::vector<std::pair<std::size_t, std::string>>& at) {
  std::vector<std::string> terms(length, "filler");
  for (const auto& [place, term] : at) terms[place] = term;
  return terms;
}

const std::vector<QueryTerm> QUERY = {{"porto", 2.0}, {"flat", 1.0}};

TEST(WindowCoverage, TakesTheBestWindowOfHandComputedScores) {
  struct Case {
    const char* what;
    std::vector<std::string> terms;
    double expected;
  };
  const std::vector<Case> cases = {
      // No window of 100 holds both: the better one alone, 2 × 1 / 1.3 of 3.
      {"apart", document(150, {{0, "porto"}, {120, "flat"}}), 2.0 / 1.3 / 3},
      // Both within terms 0 to 99, porto twice: 2 × 2 / 2.3 + 1 / 1.3 of 3.
      {"together", document(150, {{0, "porto"}, {50, "porto"}, {99, "flat"}, {140, "flat"}}),
       (4.0 / 2.3 + 1.0 / 1.3) / 3},
      // Shorter than a window: the whole document.
      {"short", document(10, {{3, "flat"}}), 1.0 / 1.3 / 3},
      {"none", document(300, {}), 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(best_window_coverage(c.terms, QUERY), c.expected, 1e-12) << c.what;
  }
}

TEST(WindowCoverage, AWindowSlidesPastWhatItLeavesBehind) {
  // Porto at 0, flat at 100: the window [1, 101) holds flat alone, [0, 100) porto alone; many
  // copies of flat far apart never add up.
  auto terms = document(400, {{0, "porto"}, {100, "flat"}, {250, "flat"}, {399, "flat"}});
  EXPECT_NEAR(best_window_coverage(terms, QUERY), 2.0 / 1.3 / 3, 1e-12);
  terms[101] = "porto";
  EXPECT_NEAR(best_window_coverage(terms, QUERY), (2.0 / 1.3 + 1.0 / 1.3) / 3, 1e-12);
}

TEST(WindowCoverage, NothingToWeighIsZero) {
  EXPECT_EQ(best_window_coverage({}, QUERY), 0.0);
  EXPECT_EQ(best_window_coverage(document(5, {{0, "porto"}}), {}), 0.0);
  EXPECT_EQ(best_window_coverage(document(5, {{0, "porto"}}), std::vector<QueryTerm>{{"porto", 0}}),
            0.0);
}

}  // namespace
}  // namespace ostrivane::search
