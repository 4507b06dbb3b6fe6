#include "backup/backup_rotation.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace ostrivane {
namespace {

// "YYYY-MM-DD HH:MM:SS" in UTC, read by the C library rather than by the code under test.
std::int64_t utc(const std::string& text) {
  std::tm parts{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
  return static_cast<std::int64_t>(timegm(&parts));
}

std::vector<std::string> days(const std::string& month, int first, int last) {
  std::vector<std::string> out;
  for (int day = first; day <= last; ++day) {
    out.push_back(month + "-" + (day < 10 ? "0" : "") + std::to_string(day) + " 12:00:00");
  }
  return out;
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct RotationCase {
  const char* name;
  std::vector<std::string> written;  // in any order
  std::vector<std::string> kept;     // in the order of `written`
  std::size_t daily = DAILY_BACKUPS_KEPT;
  std::size_t weekly = WEEKLY_BACKUPS_KEPT;
};

TEST(BackupRotation, KeepsTheNewestOfTheRecentDaysAndWeeks) {
  // 2027-01-04 and 2027-02-01 are Mondays; 2026-12-28 too.
  const std::vector<RotationCase> cases = {
      {"none", {}, {}},
      {"ten days: seven dailies, and the Sunday of the week before",
       days("2027-01", 1, 10), joined({days("2027-01", 3, 10)})},
      {"several in one day: its newest",
       {"2027-01-05 08:00:00", "2027-01-05 23:59:59", "2027-01-05 12:00:00"},
       {"2027-01-05 23:59:59"}},
      {"forty days: seven dailies and three Sundays",
       joined({days("2027-01", 1, 31), days("2027-02", 1, 9)}),
       joined({{"2027-01-24 12:00:00", "2027-01-31 12:00:00"}, days("2027-02", 3, 9)})},
      {"months apart: each is the newest of its day",
       {"2027-03-01 00:00:00", "2027-01-15 00:00:00", "2026-12-01 00:00:00"},
       {"2027-03-01 00:00:00", "2027-01-15 00:00:00", "2026-12-01 00:00:00"}},
      {"a week across the new year is one week",
       {"2026-12-27 10:00:00", "2026-12-31 10:00:00", "2027-01-03 10:00:00"},
       {"2026-12-27 10:00:00", "2027-01-03 10:00:00"}, 1, 2},
      {"days end at midnight UTC",
       {"2027-01-05 23:59:59", "2027-01-06 00:00:00"}, {"2027-01-06 00:00:00"}, 1, 0},
      {"weeks end on Sunday",
       {"2027-01-10 23:00:00", "2027-01-11 01:00:00"},
       {"2027-01-10 23:00:00", "2027-01-11 01:00:00"}, 0, 2},
  };
  for (const RotationCase& c : cases) {
    std::vector<std::int64_t> times;
    for (const auto& text : c.written) times.push_back(utc(text));
    std::vector<std::string> kept;
    for (std::size_t index : backups_to_keep(times, c.daily, c.weekly)) kept.push_back(c.written.at(index));
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(BackupNames, CarryTheirTimeAndRefuseEverythingElse) {
  const std::int64_t written = utc("2027-01-03 04:05:06");
  EXPECT_EQ(backup_file_name(written), "ostrivane-backup-20270103T040506Z.jsonl.gz");
  EXPECT_EQ(backup_file_time("ostrivane-backup-20270103T040506Z.jsonl.gz"), written);
  EXPECT_EQ(partial_file_name("ostrivane-backup-20270103T040506Z.jsonl.gz"),
            ".ostrivane-backup-20270103T040506Z.jsonl.gz.partial");
  EXPECT_TRUE(is_partial_file_name(".ostrivane-backup-20270103T040506Z.jsonl.gz.partial"));
  EXPECT_FALSE(is_partial_file_name("ostrivane-backup-20270103T040506Z.jsonl.gz"));
  for (const char* name : {".ostrivane-backup-20270103T040506Z.jsonl.gz.partial",
                           "ostrivane-backup-20270103T040506Z.jsonl",
                           "ostrivane-backup-20271303T040506Z.jsonl.gz",
                           "ostrivane-backup-20270230T040506Z.jsonl.gz",
                           "ostrivane-backup-20270103T240506Z.jsonl.gz",
                           "ostrivane-backup-2027010xT040506Z.jsonl.gz",
                           "ostrivane-backup-20270103 040506Z.jsonl.gz",
                           "ostrivane-export-2027-01-03.jsonl", ".lock", ""}) {
    EXPECT_FALSE(backup_file_time(name)) << name;
  }
}

}  // namespace
}  // namespace ostrivane
