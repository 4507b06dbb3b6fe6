#include "mcp/pages.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrivane::mcp {
namespace {

using ::testing::ElementsAre;

std::string joined(const std::vector<std::string_view>& pages) {
  std::string text;
  for (std::string_view page : pages) text += page;
  return text;
}

// Pages of at most 10 code points, looking back 4 for a boundary.
std::vector<std::string_view> small_pages(std::string_view text) {
  return split_pages(text, 10, 4);
}

TEST(SplitPages, CutsAtTheLastTurnThenLineThenHardNearTheLimit) {
  struct Case {
    std::string text;
    std::vector<std::string> pages;
  };
  const Case CASES[] = {
      {"", {""}},
      {"0123456789", {"0123456789"}},
      // A turn break (blank line) within reach wins over a later line break.
      {"abcde\n\nf\nghij", {"abcde\n\n", "f\nghij"}},
      // Only a line break within reach.
      {"abcdefg\nhijkl", {"abcdefg\n", "hijkl"}},
      // A line break before the reach is too far back: a hard cut at the limit.
      {"ab\ncdefghijklmn", {"ab\ncdefghi", "jklmn"}},
      // No boundary at all.
      {"abcdefghijklmnopqrstuvwxy", {"abcdefghij", "klmnopqrst", "uvwxy"}},
  };
  for (const Case& c : CASES) {
    const auto pages = small_pages(c.text);
    EXPECT_EQ(std::vector<std::string>(pages.begin(), pages.end()), c.pages) << c.text;
  }
}

TEST(SplitPages, CountsCodePointsAndNeverSplitsOne) {
  // Twelve Cyrillic letters of two bytes and then three emoji of four bytes.
  const std::string text = "абвгдеёжзийк😀😀😀";
  const auto pages = small_pages(text);
  EXPECT_THAT(pages, ElementsAre("абвгдеёжзи", "йк😀😀😀"));
  EXPECT_EQ(joined(pages), text);
}

TEST(SplitPages, FullSizePagesCoverTheWholeText) {
  // 45,000 code points in turns of 1,000 separated by blank lines.
  std::string text;
  for (int turn = 0; turn < 45; ++turn) text += std::string(998, 'x') + "\n\n";
  const auto pages = split_pages(text);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].size(), 20'000u);
  EXPECT_EQ(pages[1].size(), 20'000u);
  EXPECT_EQ(pages[2].size(), 5'000u);
  EXPECT_EQ(joined(pages), text);
}

TEST(ContinuedSpeakers, NamesTheTurnAPageStartsInside) {
  struct Case {
    std::vector<std::string_view> pages;
    std::vector<std::string_view> speakers;
  };
  const Case CASES[] = {
      {{"User: hi\n\n", "Assistant: hello\n\n", "User: bye"}, {"", "", ""}},
      // Cut at a blank line inside an answer, then inside a line of it.
      {{"User: hi\n\nAssistant: one\n\n", "two\n\nthr", "ee"}, {"", "Assistant", "Assistant"}},
      // A marker at a hard cut is not at a line start; text before every turn has no speaker.
      {{"notes\n", "more\nUser: x", "User: y"}, {"", "", "User"}},
      // Only a whole marker at a line start counts.
      {{"User: a\nAssistantish: b\nUser (1): c\n", "d"}, {"", "User"}},
  };
  for (const Case& c : CASES) {
    EXPECT_EQ(continued_speakers(c.pages), c.speakers) << c.pages.front();
  }
}

}  // namespace
}  // namespace ostrivane::mcp
