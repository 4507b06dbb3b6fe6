// The date phrase of a search query ("last week", "in March 2024", "since Monday", "3 days ago")
// read as a range of whole local days, so that a question about when narrows the search to that
// time instead of matching the words "week" or "March" in unrelated text.
//
// The forms, case-insensitive, each a run of whole words (a word being a run of letters, digits,
// '-', '_' and non-ASCII characters, so "mayday", "week-long" and "2024-03-12x" hold none) joined
// by spaces:
//   today, yesterday
//   this week, last week          calendar weeks, Monday to Sunday
//   this month, last month, this year, last year
//   N days ago                    that one day
//   N weeks ago                   the calendar week N weeks before this one
//   last N days, past N days      today and the N-1 days before it
//   in|during|from MONTH          the month's most recent start not after today: this month
//                                 when it is the current one, else the latest before it
//   [in|during|from] MONTH YYYY
//   in|during|from YYYY
//   [on] D MONTH [YYYY], [on] MONTH D[,] [YYYY]   D may be ordinal (12th); without a year, the
//                                 most recent such day not after today
//   [on] YYYY-MM-DD
//   since X                       from the start of X to the end of today, X being a weekday
//                                 name (its most recent day, today included), MONTH, YYYY, or
//                                 any form above; refused when X starts after today
// MONTH is a full English month name. "May" alone is a word of English too often to be a date:
// it counts only after "in", "during", "from", "since" or "on", or with a year. A year YYYY is
// one from 1970 to the current one; a date form whose year lies outside that is no date phrase
// at all (rather than a shorter one without its year). N is 1 to 36500. The first phrase in the query wins;
// at each word the longest form starting there.
#ifndef OSTRIVANE_SEARCH_DATE_PHRASES_H_
#define OSTRIVANE_SEARCH_DATE_PHRASES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "search/passage.h"

namespace ostrivane::search {

// A time zone as the parser needs it: the instant a local day starts, and the local day an
// instant falls on. Both must be defined for every day from 1900 to 9999.
struct CivilZone {
  // Seconds since the Unix epoch of the first instant of local day `day`.
  std::function<std::int64_t(std::chrono::year_month_day day)> day_start;
  // The local day that the instant `seconds` since the Unix epoch falls on.
  std::function<std::chrono::year_month_day(std::int64_t seconds)> day_of;
};

// The process's local time zone as localtime_r and mktime see it: the TZ environment variable,
// else the system's. Reads the zone at each call, as the C library does (tzset). Thread-safe.
CivilZone process_zone();

// A date phrase found in a query and the days it stands for.
struct DatePhrase {
  double from = 0;     // seconds since the Unix epoch: the first instant of the first day
  double until = 0;    // the last millisecond of the last day, inclusive
  TextSpan span{0, 0};  // where the phrase lies in the query, in code points
  std::string text;    // the phrase as written in the query
  std::string rest;    // the query with the phrase replaced by one space
  // A month or a day named without its year ("in March", "on 12 March"), whose year is the
  // latest that fits: it may name when something happened rather than when it was discussed.
  bool year_guessed = false;
};

// The first date phrase of `query` (UTF-8; invalid bytes count as word characters), read at the
// instant `now` (seconds since the Unix epoch) in `zone`; none when the query holds no form of
// the header's list. Throws what `zone` throws. O(size of `query`): each word is looked at by a
// bounded number of forms, each of a bounded number of words.
std::optional<DatePhrase> find_date_phrase(std::string_view query, std::int64_t now,
                                           const CivilZone& zone);

}  // namespace ostrivane::search

#endif  // OSTRIVANE_SEARCH_DATE_PHRASES_H_
