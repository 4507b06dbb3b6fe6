// Lines of a byte stream read with bounded memory, for messages that arrive one per line.
#ifndef OSTRIVANE_MCP_LINE_READER_H_
#define OSTRIVANE_MCP_LINE_READER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace ostrivane::mcp {

// One line read: its text without the line break (and without a carriage return before it), or
// `too_long` when it held more than the reader's limit, in which case `text` is empty and the
// rest of that line was read and dropped.
struct Line {
  std::string text;
  bool too_long = false;
};

// Reads lines from a file descriptor that the caller owns and keeps open. Memory stays within the
// limit plus one read buffer however long a line is. Not thread-safe.
class LineReader {
 public:
  // `max_bytes` is the longest line kept.
  LineReader(int fd, std::size_t max_bytes);

  // Blocks for the next line. Returns false at the end of the stream (a last line without a line
  // break is returned first) and on a read error. O(line length).
  bool next(Line& line);

 private:
  // Refills buffer_ from the descriptor; false at the end of the stream or on an error.
  bool fill();

  int fd_;
  std::size_t max_bytes_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ostrivane::mcp

#endif  // OSTRIVANE_MCP_LINE_READER_H_
