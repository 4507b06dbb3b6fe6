// The backup files of a folder: their names, which carry the time each was written, and the rule
// that chooses which of them to keep. Plain functions of names and times, so that the rule is
// tested over a table of dates without a clock.
#ifndef OSTRIVANE_BACKUP_BACKUP_ROTATION_H_
#define OSTRIVANE_BACKUP_BACKUP_ROTATION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane {

// Backups kept by default: the newest of each of the 7 most recent days that have one, and the
// newest of each of the 4 most recent weeks that have one.
inline constexpr std::size_t DAILY_BACKUPS_KEPT = 7;
inline constexpr std::size_t WEEKLY_BACKUPS_KEPT = 4;

// "ostrivane-backup-YYYYMMDDTHHMMSSZ.jsonl.gz", the file of a backup written at `unix_seconds`
// (UTC). Names sort as their times do. Thread-safe.
std::string backup_file_name(std::int64_t unix_seconds);

// The time (seconds since the Unix epoch) that backup_file_name() put in `name`, or nothing when
// `name` is not such a name: a partial file (partial_file_name()) never is. O(size of `name`).
std::optional<std::int64_t> backup_file_time(std::string_view name);

// The name a backup is written under until it is complete: `name` with a leading "." and a
// trailing ".partial", which backup_file_time() refuses.
std::string partial_file_name(std::string_view name);

// Whether `name` is that of a partial file, which a writer stopped midway (a kill) may leave.
bool is_partial_file_name(std::string_view name);

// Which of the backups written at `times` (seconds since the Unix epoch, in any order, each at
// most once) to keep: the newest of each of the `daily` most recent UTC days that hold one, and
// the newest of each of the `weekly` most recent weeks (Monday to Sunday, UTC) that hold one.
// Returns the indexes into `times` of those kept, in increasing order. O(n log n).
std::vector<std::size_t> backups_to_keep(const std::vector<std::int64_t>& times,
                                         std::size_t daily = DAILY_BACKUPS_KEPT,
                                         std::size_t weekly = WEEKLY_BACKUPS_KEPT);

}  // namespace ostrivane

#endif  // OSTRIVANE_BACKUP_BACKUP_ROTATION_H_
