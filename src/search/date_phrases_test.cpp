#include "search/date_phrases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace ostrivane::search {
namespace {

// Every instant below was worked out by GNU date in Europe/Berlin (CET, CEST from the last Sunday
// of March to the last Sunday of October).
constexpr std::int64_t WEDNESDAY_6_JANUARY_2027 = 1799226000;  // 10:00
constexpr std::int64_t MONDAY_30_MARCH_2026 = 1774864800;      // 12:00, the day after CEST began
constexpr std::int64_t FRIDAY_1_MARCH_2024 = 1709283600;       // 10:00

// The process zone, fixed to Berlin for the test binary.
class DatePhrases : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  const CivilZone zone_ = process_zone();
};

struct Case {
  std::string query;
  double from;
  double next_midnight;  // the day after the range's last starts here
  std::string phrase;
};

void expect_cases(const std::vector<Case>& cases, std::int64_t now, const CivilZone& zone) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto found = find_date_phrase(c.query, now, zone);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->from, c.from);
    EXPECT_EQ(found->until, c.next_midnight - 0.001);
    EXPECT_EQ(found->text, c.phrase);
  }
}

TEST_F(DatePhrases, ReadEachFormOnAWednesdayInJanuary) {
  expect_cases(
      {
          {"what did we say today about the flat", 1799190000, 1799276400, "today"},
          {"YESTERDAY", 1799103600, 1799190000, "YESTERDAY"},
          // The week before runs across the turn of the year, Monday to Sunday.
          {"when did I fix the nginx TLS error last week", 1798412400, 1799017200, "last week"},
          {"This Week", 1799017200, 1799622000, "This Week"},
          {"last month", 1796079600, 1798758000, "last month"},
          {"this month", 1798758000, 1801436400, "this month"},
          {"last year", 1767222000, 1798758000, "last year"},
          {"this year", 1798758000, 1830294000, "this year"},
          // A month alone is its latest that has begun: last year's March in January.
          {"the recipe in March", 1772319600, 1774994400, "in March"},
          {"the recipe from March", 1772319600, 1774994400, "from March"},
          {"in January", 1798758000, 1801436400, "in January"},
          {"in May", 1777586400, 1780264800, "in May"},
          {"in march 2024", 1709247600, 1711922400, "in march 2024"},
          {"budget March 2024", 1709247600, 1711922400, "March 2024"},
          {"May 2024", 1714514400, 1717192800, "May 2024"},
          {"in 2024", 1704063600, 1735686000, "in 2024"},
          {"during 2024 we moved", 1704063600, 1735686000, "during 2024"},
          // since: from the start of its day, month or year to the end of today.
          {"since Monday", 1799017200, 1799276400, "since Monday"},
          {"since wednesday", 1799190000, 1799276400, "since wednesday"},
          {"since March", 1772319600, 1799276400, "since March"},
          {"since 2024", 1704063600, 1799276400, "since 2024"},
          {"since last week", 1798412400, 1799276400, "since last week"},
          {"on 12 March", 1773270000, 1773356400, "on 12 March"},
          {"on March 12", 1773270000, 1773356400, "on March 12"},
          {"March 12th notes", 1773270000, 1773356400, "March 12th"},
          {"on 24 December", 1798066800, 1798153200, "on 24 December"},
          {"March 12, 2024", 1710198000, 1710284400, "March 12, 2024"},
          {"on 12 march 2024", 1710198000, 1710284400, "on 12 march 2024"},
          // The latest 29 February not after today lies three years back.
          {"on 29 February", 1709161200, 1709247600, "on 29 February"},
          {"3 days ago", 1798930800, 1799017200, "3 days ago"},
          {"1 day ago", 1799103600, 1799190000, "1 day ago"},
          {"2 weeks ago", 1797807600, 1798412400, "2 weeks ago"},
          {"last 7 days", 1798671600, 1799276400, "last 7 days"},
          {"the past 2 days", 1799103600, 1799276400, "past 2 days"},
          {"the 2024-03-12 outage", 1710198000, 1710284400, "2024-03-12"},
          {"on 2024-03-12", 1710198000, 1710284400, "on 2024-03-12"},
          // The first phrase wins.
          {"yesterday or last week", 1799103600, 1799190000, "yesterday"},
      },
      WEDNESDAY_6_JANUARY_2027, zone_);
}

TEST_F(DatePhrases, DaysKeepTheirLocalLengthAcrossTheChangeOfClock) {
  // 29 March 2026 lasts 23 hours in Berlin, 25 October 2026 lasts 25.
  expect_cases({{"yesterday", 1774738800, 1774821600, "yesterday"},
                {"last week", 1774220400, 1774821600, "last week"},
                {"2026-10-25", 1792879200, 1792969200, "2026-10-25"},
                // The current month is this month.
                {"in March", 1772319600, 1774994400, "in March"}},
               MONDAY_30_MARCH_2026, zone_);
  expect_cases({{"last month", 1706742000, 1709247600, "last month"},
                {"yesterday", 1709161200, 1709247600, "yesterday"},
                {"on 29 February", 1709161200, 1709247600, "on 29 February"}},
               FRIDAY_1_MARCH_2024, zone_);
}

TEST_F(DatePhrases, TellWhereThePhraseLiesAndWhatIsLeft) {
  // Seven code points (Cyrillic letters take two bytes each) come before the phrase.
  const auto found = find_date_phrase("что-то Last Week? ok", WEDNESDAY_6_JANUARY_2027, zone_);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->span, (TextSpan{7, 16}));
  EXPECT_EQ(found->text, "Last Week");
  EXPECT_EQ(found->rest, "что-то  ? ok");
}

TEST_F(DatePhrases, LeaveWordsThatOnlyLookLikeDates) {
  for (const std::string query :
       {"mayday", "march on", "we may ship", "the may 5 release", "a week-long trip",
        "last weekend", "this weeks", "weekly todays", "marching in marches", "todayish",
        "yesterday2", "x2024-03-12", "2024-02-30", "2024-13-01", "on 31 April", "in 2030",
        "in March 2030", "on 12 March 2031", "since 2030", "since 2030-01-01", "in 1024 chunks",
        "last 0 days", "0 days ago", "last, week", "12 , March", "3 days later", "in", "since",
        "on", "March", "", "2024"}) {
    SCOPED_TRACE(query);
    EXPECT_FALSE(find_date_phrase(query, WEDNESDAY_6_JANUARY_2027, zone_).has_value());
  }
}

TEST_F(DatePhrases, SayWhetherTheyGuessedTheYear) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"the trip in February", true},       {"during march", true},
      {"on 12 March", true},                {"March 12th", true},
      {"in March 2024", false},             {"12 March 2024", false},
      {"in 2024", false},                   {"2024-03-12", false},
      {"last week", false},                 {"3 days ago", false},
      {"since March", false},               {"since 12 March", false},
  };
  for (const auto& [query, guessed] : cases) {
    const auto found = find_date_phrase(query, WEDNESDAY_6_JANUARY_2027, zone_);
    ASSERT_TRUE(found.has_value()) << query;
    EXPECT_EQ(found->year_guessed, guessed) << query;
  }
}

}  // namespace
}  // namespace ostrivane::search
