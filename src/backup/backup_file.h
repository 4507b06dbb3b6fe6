// One backup file on disk: written compressed (gzip, through zlib) under a partial name and
// renamed when whole, so that a file under a backup's name is always complete; and read back line
// by line, compressed or not.
#ifndef OSTRIVANE_BACKUP_BACKUP_FILE_H_
#define OSTRIVANE_BACKUP_BACKUP_FILE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrivane {

// A backup could not be written or read. what() names the file and the system's reason ("No space
// left on device").
class BackupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A backup being written: bytes go compressed into folder/partial_file_name(name), which commit()
// makes folder/name. Destroying it uncommitted removes the partial file, so that a failure leaves
// nothing behind but the files there were; a process killed midway leaves the partial file, which
// no reader takes for a backup. Not thread-safe; one writer per name (Backups sees to that).
class BackupWriter {
 public:
  // Creates the partial file, replacing one left by an earlier writer. Throws BackupFailed.
  BackupWriter(const std::filesystem::path& folder, const std::string& name);
  ~BackupWriter();
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;

  // Compresses `bytes` into the file. Throws BackupFailed when the file cannot be written (a
  // full disk among the reasons). O(size of `bytes`).
  void write(std::string_view bytes);

  // Ends the compressed stream, flushes the file to disk, renames it to its name (replacing a
  // file of that name) and flushes the folder, so that the backup survives a crash once this
  // returns. Returns the file's size in bytes. Throws BackupFailed, the partial file removed and
  // a file of the name left as it was.
  std::uint64_t commit();

 private:
  struct Stream;
  void drain(int flush);

  std::filesystem::path folder_;
  std::filesystem::path partial_;
  std::filesystem::path final_;
  int fd_ = -1;
  std::unique_ptr<Stream> stream_;
  std::uint64_t written_ = 0;
  bool committed_ = false;
};

// Calls `line` with each line of `file` (gzip-compressed or plain), without its line break, in
// order; a last line without a break counts too. Holds one line and a fixed buffer in memory.
// Throws BackupFailed when the file cannot be opened or read or is cut off midway, after calling
// `line` for the lines before the damage.
void read_backup_lines(const std::filesystem::path& file,
                       const std::function<void(std::string_view)>& line);

}  // namespace ostrivane

#endif  // OSTRIVANE_BACKUP_BACKUP_FILE_H_
