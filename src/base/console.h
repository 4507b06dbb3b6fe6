// The service's console: progress lines for whoever watches the process.
#ifndef OSTRIVANE_BASE_CONSOLE_H_
#define OSTRIVANE_BASE_CONSOLE_H_

#include <mutex>
#include <ostream>
#include <sstream>
#include <string_view>

namespace ostrivane {

// A sink for console lines. Each line is written whole, followed by a line break, and flushed at
// once, so lines appear immediately when the output is a pipe and lines of concurrent requests
// never mix within one line. Values are written raw: a value holding line breaks spills over
// several lines. Thread-safe.
class Console {
 public:
  // Writes to `out`, which must outlive the console.
  explicit Console(std::ostream& out);

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The process's console over standard output.
  static Console& standard();

  // Writes `text` and a line break, then flushes.
  void line(std::string_view text);

  // Writes `lines`, whole lines each ending in a line break, in one write, then flushes, so that
  // no other line comes between them.
  void lines(std::string_view lines);

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// The lines of one task (an ingest), gathered on a console of their own and written on their
// target together, so that the lines of concurrent tasks do not interleave. The lines are written
// when this object is destroyed, on the way out of a failure too. Its console is thread-safe; the
// target must outlive this object.
class GatheredLines {
 public:
  explicit GatheredLines(Console& target) : target_(target) {}
  GatheredLines(const GatheredLines&) = delete;
  GatheredLines& operator=(const GatheredLines&) = delete;
  ~GatheredLines() { target_.lines(buffer_.view()); }

  // The console whose lines are gathered.
  Console& console() { return gathering_; }

 private:
  Console& target_;
  std::ostringstream buffer_;
  Console gathering_{buffer_};
};

}  // namespace ostrivane

#endif  // OSTRIVANE_BASE_CONSOLE_H_
