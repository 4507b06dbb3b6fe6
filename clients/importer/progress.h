// Progress of an import on standard error: a bar redrawn in place on a terminal, plain lines
// otherwise (a log, a pipe).
#ifndef OSTRIVANE_IMPORTER_PROGRESS_H_
#define OSTRIVANE_IMPORTER_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace ostrivane::importer {

// Not thread-safe: the reading thread alone reports.
class Progress {
 public:
  Progress(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  // Starts a conversations file of `total` bytes (0 when unknown).
  void start(const std::string& name, std::uint64_t total);
  // `done` bytes of the file read and `records` records found so far in it (conversations, the
  // activities of a Gemini Takeout). Draws at most ten
  // times a second on a terminal, and a line per tenth of the file otherwise.
  void update(std::uint64_t done, std::uint64_t records);
  // Ends the file's progress with its final count.
  void finish(std::uint64_t records);

 private:
  void draw(std::uint64_t done, std::uint64_t records);

  std::ostream& out_;
  bool terminal_;
  std::string name_;
  std::uint64_t total_ = 0;
  int last_tenth_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_PROGRESS_H_
