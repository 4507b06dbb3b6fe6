#include "backup/backup_rotation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

namespace ostrivane {
namespace {

constexpr std::string_view PREFIX = "ostrivane-backup-";
constexpr std::string_view SUFFIX = ".jsonl.gz";
constexpr std::string_view PARTIAL_SUFFIX = ".partial";
constexpr std::int64_t DAY_SECONDS = 86400;
// 1970-01-01 was a Thursday: three days on, day numbers divide into weeks that start on Monday.
constexpr std::int64_t THURSDAY_TO_MONDAY = 3;

std::int64_t day_of(std::int64_t seconds) {
  return seconds >= 0 ? seconds / DAY_SECONDS : -((-seconds + DAY_SECONDS - 1) / DAY_SECONDS);
}

std::int64_t week_of(std::int64_t seconds) {
  const std::int64_t days = day_of(seconds) + THURSDAY_TO_MONDAY;
  return days >= 0 ? days / 7 : -((-days + 6) / 7);
}

// The index of the newest backup of each of the `count` most recent periods.
void keep_newest(const std::vector<std::int64_t>& times, std::int64_t (*period_of)(std::int64_t),
                 std::size_t count, std::set<std::size_t>& kept) {
  std::map<std::int64_t, std::size_t, std::greater<>> newest;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const auto [at, added] = newest.emplace(period_of(times[i]), i);
    if (!added && times[i] > times[at->second]) at->second = i;
  }
  for (const auto& [period, index] : newest) {
    if (count-- == 0) break;
    kept.insert(index);
  }
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::string backup_file_name(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds(unix_seconds)};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char name[64];
  std::snprintf(name, sizeof name, "%.*s%04d%02u%02uT%02d%02d%02dZ%.*s",
                static_cast<int>(PREFIX.size()), PREFIX.data(), static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(SUFFIX.size()),
                SUFFIX.data());
  return name;
}

std::optional<std::int64_t> backup_file_time(std::string_view name) {
  // YYYYMMDDTHHMMSSZ
  constexpr std::size_t STAMP = 16;
  if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX) ||
      name.size() != PREFIX.size() + STAMP + SUFFIX.size()) {
    return std::nullopt;
  }
  const std::string_view stamp = name.substr(PREFIX.size(), STAMP);
  if (!all_digits(stamp.substr(0, 8)) || stamp[8] != 'T' || !all_digits(stamp.substr(9, 6)) ||
      stamp[15] != 'Z') {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year(number(stamp.substr(0, 4))),
                            month(static_cast<unsigned>(number(stamp.substr(4, 2)))),
                            day(static_cast<unsigned>(number(stamp.substr(6, 2))))};
  const int hour = number(stamp.substr(9, 2));
  const int minute = number(stamp.substr(11, 2));
  const int second = number(stamp.substr(13, 2));
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date).time_since_epoch().count() * DAY_SECONDS + hour * 3600 + minute * 60 +
         second;
}

std::string partial_file_name(std::string_view name) {
  std::string partial(1, '.');
  partial.append(name).append(PARTIAL_SUFFIX);
  return partial;
}

bool is_partial_file_name(std::string_view name) {
  return name.starts_with(".") && name.substr(1).starts_with(PREFIX) &&
         name.ends_with(PARTIAL_SUFFIX);
}

std::vector<std::size_t> backups_to_keep(const std::vector<std::int64_t>& times,
                                         std::size_t daily, std::size_t weekly) {
  std::set<std::size_t> kept;
  keep_newest(times, day_of, daily, kept);
  keep_newest(times, week_of, weekly, kept);
  return {kept.begin(), kept.end()};
}

}  // namespace ostrivane
