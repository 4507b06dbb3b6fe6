#include "importer/iso_time.h"

#include <cstdint>
#include <string>

#include "importer/export_errors.h"

namespace ostrivane::importer {
namespace {

[[noreturn]] void refuse(std::string_view text) {
  throw MalformedConversation("\"" + std::string(text.substr(0, 40)) + "\" is not an ISO 8601 time");
}

// Reads exactly `digits` decimal digits at `pos` and advances past them.
int read_number(std::string_view text, std::size_t& pos, int digits) {
  int value = 0;
  for (int i = 0; i < digits; ++i, ++pos) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') refuse(text);
    value = value * 10 + (text[pos] - '0');
  }
  return value;
}

void expect(std::string_view text, std::size_t& pos, std::string_view allowed) {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) refuse(text);
  ++pos;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

double parse_iso_time(std::string_view text) {
  std::size_t pos = 0;
  const int year = read_number(text, pos, 4);
  expect(text, pos, "-");
  const int month = read_number(text, pos, 2);
  expect(text, pos, "-");
  const int day = read_number(text, pos, 2);
  expect(text, pos, "T ");
  const int hour = read_number(text, pos, 2);
  expect(text, pos, ":");
  const int minute = read_number(text, pos, 2);
  expect(text, pos, ":");
  const int second = read_number(text, pos, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    refuse(text);
  }
  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    double scale = 0.1;
    const std::size_t first_digit = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first_digit) refuse(text);
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const int hours = read_number(text, pos, 2);
    expect(text, pos, ":");
    const int minutes = read_number(text, pos, 2);
    if (hours > 23 || minutes > 59) refuse(text);
    offset_minutes = sign * (hours * 60 + minutes);
  }
  if (pos != text.size()) refuse(text);
  const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month),
                                               static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return static_cast<double>(seconds) + fraction;
}

}  // namespace ostrivane::importer
