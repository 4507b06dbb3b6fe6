// The service's console: progress lines for whoever watches the process.
#ifndef OSTRIVANE_BASE_CONSOLE_H_
#define OSTRIVANE_BASE_CONSOLE_H_

#include <mutex>
#include <ostream>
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

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_BASE_CONSOLE_H_
