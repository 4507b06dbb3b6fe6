#include "mcp/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrivane::mcp {
namespace {

constexpr std::size_t READ_BYTES = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_bytes)
    : fd_(fd), max_bytes_(max_bytes), buffer_(READ_BYTES) {}

bool LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

bool LineReader::next(Line& line) {
  line.text.clear();
  line.too_long = false;
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (!any) return false;
      break;
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start, '\n', end_ - begin_);
    const std::size_t take =
        newline ? static_cast<const char*>(newline) - start : end_ - begin_;
    if (!line.too_long) {
      if (line.text.size() + take > max_bytes_) {
        line.too_long = true;
        // Give the memory back at once rather than holding the limit until the next line.
        std::string().swap(line.text);
      } else {
        line.text.append(start, take);
      }
    }
    begin_ += take;
    if (newline) {
      ++begin_;
      break;
    }
  }
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return true;
}

}  // namespace ostrivane::mcp
