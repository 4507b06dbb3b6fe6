#include "search/date_phrases.h"

#include <array>
#include <ctime>
#include <vector>

namespace ostrivane::search {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int FIRST_YEAR = 1970;
constexpr int MOST_DAYS = 36500;
// Longer words are no word of a phrase; keeping them out bounds the work per word.
constexpr std::size_t LONGEST_WORD = 10;
constexpr double LAST_MILLISECOND = 0.001;

constexpr std::array<std::string_view, 12> MONTHS = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> WEEKDAYS = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c >= 0x80;
}

struct Word {
  std::size_t begin, end;        // bytes of the query
  std::size_t point_begin, point_end;
  std::string text;              // lower-case; empty when longer than LONGEST_WORD
  bool after_space = false;      // only white space separates it from the word before
  bool after_comma = false;      // a comma and white space do
};

std::vector<Word> split_words(std::string_view query) {
  std::vector<Word> words;
  std::size_t points = 0;
  bool only_space = false, comma = false;
  for (std::size_t i = 0; i < query.size();) {
    const auto c = static_cast<unsigned char>(query[i]);
    if (!is_word_byte(c)) {
      if (c == ',' && !comma) {
        comma = true;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        only_space = comma = false;
      }
      ++points;
      ++i;
      continue;
    }
    Word word{i, i, points, points, "", only_space && !comma, only_space && comma};
    for (; i < query.size() && is_word_byte(static_cast<unsigned char>(query[i])); ++i) {
      if ((static_cast<unsigned char>(query[i]) & 0xC0) != 0x80) ++points;
    }
    word.end = i;
    word.point_end = points;
    if (word.end - word.begin <= LONGEST_WORD) {
      for (std::size_t j = word.begin; j < word.end; ++j) {
        const char b = query[j];
        word.text.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      }
    }
    words.push_back(std::move(word));
    only_space = true;
    comma = false;
  }
  return words;
}

std::optional<int> digits(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > most) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

int month_number(std::string_view text) {
  for (std::size_t m = 0; m < MONTHS.size(); ++m) {
    if (text == MONTHS[m]) return static_cast<int>(m) + 1;
  }
  return 0;
}

struct Days {
  sys_days first, last;
};

// A year as a phrase may name it, or the verdict that the word is a year out of reach.
enum class YearWord { NONE, VALID, OUT_OF_RANGE };

class PhraseReader {
 public:
  PhraseReader(const std::vector<Word>& words, sys_days today) : words_(words), today_(today) {}

  // Whether the last read_at took a year it was not given.
  bool year_guessed() const { return guessed_; }

  // The days of the longest form starting at word `i`, and how many words it spans; days that
  // end before they start when that form is refused.
  std::optional<std::pair<Days, std::size_t>> read_at(std::size_t i) const {
    guessed_ = false;
    const std::string& w = words_[i].text;
    if (w == "since") {
      const auto since = since_at(i + 1);
      if (!since) return std::nullopt;
      // A start after today leaves the days empty, which refuses the whole form. "Since March"
      // reaches today, so its year is no guess about which March is meant.
      guessed_ = false;
      return std::pair{Days{since->first.first, today_}, since->second + 1};
    }
    if (w == "in" || w == "during" || w == "from") {
      if (const auto days = month_or_year_at(i + 1, true)) return std::pair{days->first, days->second + 1};
      if (year_of(i + 1) != YearWord::NONE) return std::nullopt;
    }
    if (w == "on") {
      if (const auto days = day_at(i + 1, true)) return std::pair{days->first, days->second + 1};
    }
    return plain_at(i);
  }

 private:
  // The word `i` when it follows word i-1 across white space alone.
  const std::string* joined(std::size_t i) const {
    return i < words_.size() && words_[i].after_space ? &words_[i].text : nullptr;
  }

  YearWord year_of(std::size_t i) const {
    const std::string* w = joined(i);
    const auto number = w && w->size() == 4 ? digits(*w, 4) : std::nullopt;
    if (!number) return YearWord::NONE;
    return *number >= FIRST_YEAR && *number <= current_year() ? YearWord::VALID
                                                                 : YearWord::OUT_OF_RANGE;
  }
  int current_year() const { return static_cast<int>(year_month_day(today_).year()); }

  // Forms that need no word before them.
  std::optional<std::pair<Days, std::size_t>> plain_at(std::size_t i) const {
    const std::string& w = words_[i].text;
    if (w == "today") return std::pair{Days{today_, today_}, 1};
    if (w == "yesterday") return std::pair{Days{today_ - days(1), today_ - days(1)}, 1};
    if (w == "this" || w == "last") {
      const int back = w == "last" ? 1 : 0;
      if (const std::string* unit = joined(i + 1)) {
        if (*unit == "week") return std::pair{week(back), 2};
        if (*unit == "month") return std::pair{month(back), 2};
        if (*unit == "year") return std::pair{year(back), 2};
      }
    }
    if (w == "last" || w == "past") {
      const std::string* unit = joined(i + 2);
      if (const auto n = count_at(i + 1); n && unit && (*unit == "days" || *unit == "day")) {
        return std::pair{Days{today_ - days(*n - 1), today_}, 3};
      }
    }
    if (const auto n = digits(w, 5); n && *n >= 1 && *n <= MOST_DAYS) {
      const std::string* unit = joined(i + 1);
      const std::string* ago = joined(i + 2);
      if (unit && ago && *ago == "ago") {
        if (*unit == "day" || *unit == "days") {
          return std::pair{Days{today_ - days(*n), today_ - days(*n)}, 3};
        }
        if ((*unit == "week" || *unit == "weeks") && *n <= MOST_DAYS / 7) {
          return std::pair{week(*n), 3};
        }
      }
    }
    if (const auto iso = iso_day(w)) return std::pair{Days{*iso, *iso}, 1};
    if (const auto days = month_or_year_at(i, false)) return days;
    return day_at(i, false);
  }

  // X of "since X": what plain_at reads, or a weekday, a month or a year alone.
  std::optional<std::pair<Days, std::size_t>> since_at(std::size_t i) const {
    const std::string* w = joined(i);
    if (!w) return std::nullopt;
    for (std::size_t d = 0; d < WEEKDAYS.size(); ++d) {
      if (*w == WEEKDAYS[d]) {
        const std::chrono::weekday today_weekday(today_);
        const auto back = (today_weekday.iso_encoding() - 1 - d + 7) % 7;
        const sys_days day = today_ - days(back);
        return std::pair{Days{day, day}, 1};
      }
    }
    if (const auto days = month_or_year_at(i, true)) return days;
    if (year_of(i) != YearWord::NONE) return std::nullopt;
    return plain_at(i);
  }

  // "MONTH YYYY", or after "in", "during", "from" or "since" also "MONTH" and "YYYY" alone.
  std::optional<std::pair<Days, std::size_t>> month_or_year_at(std::size_t i,
                                                               bool alone) const {
    const std::string* w = i < words_.size() && (alone ? words_[i].after_space : true)
                               ? &words_[i].text
                               : nullptr;
    if (!w) return std::nullopt;
    if (alone && year_of(i) == YearWord::VALID) {
      const std::chrono::year y(*digits(*w, 4));
      return std::pair{Days{sys_days(y / 1 / 1), sys_days(y / 12 / 31)}, 1};
    }
    const int m = month_number(*w);
    if (m == 0) return std::nullopt;
    const YearWord year = year_of(i + 1);
    if (year == YearWord::OUT_OF_RANGE) return std::nullopt;
    if (year == YearWord::VALID) {
      const std::chrono::year y(*digits(words_[i + 1].text, 4));
      return std::pair{month_days(y / std::chrono::month(m)), 2};
    }
    if (!alone) return std::nullopt;
    guessed_ = true;
    const year_month_day now(today_);
    std::chrono::year_month start = now.year() / std::chrono::month(m);
    if (start > now.year() / now.month()) start -= std::chrono::years(1);
    return std::pair{month_days(start), 1};
  }

  // "D MONTH [YYYY]" or "MONTH D[,] [YYYY]"; "May" only `after_on`.
  std::optional<std::pair<Days, std::size_t>> day_at(std::size_t i, bool after_on) const {
    if (i >= words_.size() || (after_on && !words_[i].after_space)) return std::nullopt;
    const std::string& w = words_[i].text;
    if (after_on) {
      if (const auto iso = iso_day(w)) return std::pair{Days{*iso, *iso}, 1};
    }
    int m = month_number(w);
    std::optional<unsigned> d;
    if (m != 0) {
      if (const std::string* next = joined(i + 1)) d = day_number(*next);
    } else if (const std::string* next = joined(i + 1)) {
      d = day_number(w);
      m = d ? month_number(*next) : 0;
    }
    if (m == 0 || !d) return std::nullopt;
    // "March 12, 2024" writes a comma before the year; "12 March, 2024" does not.
    const bool month_first = month_number(w) != 0;
    const bool year_follows = i + 2 < words_.size() &&
                              (words_[i + 2].after_space || (month_first && words_[i + 2].after_comma));
    const auto number = year_follows && words_[i + 2].text.size() == 4
                            ? digits(words_[i + 2].text, 4)
                            : std::nullopt;
    if (number) {
      if (*number < FIRST_YEAR || *number > current_year()) return std::nullopt;
      const year_month_day day = std::chrono::year(*number) / m / *d;
      if (!day.ok()) return std::nullopt;
      return std::pair{Days{sys_days(day), sys_days(day)}, 3};
    }
    if (m == 5 && !after_on) return std::nullopt;
    guessed_ = true;
    // The latest such day not after today; a 29 February may lie years back.
    for (std::chrono::year y = year_month_day(today_).year(), oldest = y - std::chrono::years(8);
         y > oldest; --y) {
      const year_month_day day = y / m / *d;
      if (day.ok() && sys_days(day) <= today_) return std::pair{Days{sys_days(day), sys_days(day)}, 2};
    }
    return std::nullopt;
  }

  std::optional<int> count_at(std::size_t i) const {
    const std::string* w = joined(i);
    const auto n = w ? digits(*w, 5) : std::nullopt;
    return n && *n >= 1 && *n <= MOST_DAYS ? n : std::nullopt;
  }

  static std::optional<unsigned> day_number(std::string_view text) {
    for (const std::string_view suffix : {"st", "nd", "rd", "th"}) {
      if (text.size() > suffix.size() && text.ends_with(suffix)) {
        text.remove_suffix(suffix.size());
        break;
      }
    }
    const auto d = digits(text, 2);
    return d && *d >= 1 && *d <= 31 ? std::optional<unsigned>(*d) : std::nullopt;
  }

  static std::optional<sys_days> iso_day(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto y = digits(text.substr(0, 4), 4);
    const auto m = digits(text.substr(5, 2), 2);
    const auto d = digits(text.substr(8, 2), 2);
    if (!y || !m || !d || *y < FIRST_YEAR) return std::nullopt;
    const year_month_day day = std::chrono::year(*y) / *m / *d;
    return day.ok() ? std::optional(sys_days(day)) : std::nullopt;
  }

  static Days month_days(std::chrono::year_month month) {
    return {sys_days(month / 1), sys_days(month / std::chrono::last)};
  }

  Days week(int back) const {
    const auto since_monday = std::chrono::weekday(today_).iso_encoding() - 1;
    const sys_days monday = today_ - days(since_monday) - days(7 * back);
    return {monday, monday + days(6)};
  }

  Days month(int back) const {
    const year_month_day now(today_);
    return month_days(now.year() / now.month() - std::chrono::months(back));
  }

  Days year(int back) const {
    const std::chrono::year y = year_month_day(today_).year() - std::chrono::years(back);
    return {sys_days(y / 1 / 1), sys_days(y / 12 / 31)};
  }

  const std::vector<Word>& words_;
  sys_days today_;
  mutable bool guessed_ = false;
};

}  // namespace

CivilZone process_zone() {
  return {[](year_month_day day) {
            std::tm parts{};
            parts.tm_year = static_cast<int>(day.year()) - 1900;
            parts.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
            parts.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
            parts.tm_isdst = -1;
            return static_cast<std::int64_t>(std::mktime(&parts));
          },
          [](std::int64_t seconds) {
            const auto instant = static_cast<std::time_t>(seconds);
            std::tm parts{};
            localtime_r(&instant, &parts);
            return std::chrono::year(parts.tm_year + 1900) /
                   static_cast<unsigned>(parts.tm_mon + 1) / static_cast<unsigned>(parts.tm_mday);
          }};
}

std::optional<DatePhrase> find_date_phrase(std::string_view query, std::int64_t now,
                                           const CivilZone& zone) {
  const std::vector<Word> words = split_words(query);
  const PhraseReader reader(words, sys_days(zone.day_of(now)));
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto found = reader.read_at(i);
    if (!found) continue;
    if (found->first.first > found->first.last) {
      i += found->second - 1;
      continue;
    }
    const Word& first = words[i];
    const Word& last = words[i + found->second - 1];
    DatePhrase phrase;
    phrase.from = static_cast<double>(zone.day_start(found->first.first));
    phrase.until = static_cast<double>(zone.day_start(found->first.last + days(1))) - LAST_MILLISECOND;
    phrase.span = {first.point_begin, last.point_end};
    phrase.text = std::string(query.substr(first.begin, last.end - first.begin));
    phrase.rest = std::string(query.substr(0, first.begin)) + " " + std::string(query.substr(last.end));
    phrase.year_guessed = reader.year_guessed();
    return phrase;
  }
  return std::nullopt;
}

}  // namespace ostrivane::search
