// Splits a conversations file into the text of one record at a time, holding one record and a
// fixed buffer in memory however large the file is.
#ifndef OSTRIVANE_IMPORTER_EXPORT_STREAM_H_
#define OSTRIVANE_IMPORTER_EXPORT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "importer/byte_source.h"

namespace ostrivane::importer {

// The text of one record and where it stands in its file.
struct ExportItem {
  std::string text;
  // "conversation N (byte B)" for an element of a top-level array, "line N" for JSON Lines;
  // numbers count from 1, bytes from 0.
  std::string position;
  // Set when the record could not be taken whole (it is larger than the bound); `text` is then
  // empty.
  std::optional<std::string> problem;
};

class ExportStream {
 public:
  // Records larger than this are reported and skipped rather than held in memory.
  static constexpr std::size_t MAX_RECORD_BYTES = std::size_t{64} << 20;

  // Reads from `source`, which must outlive this object. A file whose first character (after
  // white space and a byte-order mark) is '[' is a JSON array whose elements are the records
  // (the ChatGPT, Claude and Gemini Takeout exports). A file that is a JSON object with a member
  // "conversations" holding an array, which begins within the first MAX_RECORD_BYTES of the
  // object, has that array's elements as its records (the Grok export); the other members are
  // not read. Any other file is JSON Lines, one record per non-blank line. Finding the member
  // holds up to MAX_RECORD_BYTES of the file; it is read again as JSON Lines when there is none.
  explicit ExportStream(ByteSource& source);

  // The next record, or nothing at the end. Only brackets and strings are scanned here; whether
  // a record is valid JSON is for its reader to say, so that one broken record costs only itself.
  // Throws ExportError when an array is cut off inside a record or before its closing bracket,
  // and for the failures of the source. O(record size) per call.
  std::optional<ExportItem> next();

  // Bytes consumed so far.
  std::uint64_t offset() const { return offset_; }

 private:
  bool fill();
  std::optional<char> peek();
  char take();
  std::optional<ExportItem> next_element();
  std::optional<ExportItem> next_line();
  bool enter_conversations_member();

  ByteSource& source_;
  // Bytes read ahead and put back, read before the source's next ones.
  std::string replay_;
  std::size_t replay_at_ = 0;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t count_ = 0;
  bool array_ = false;
  bool finished_ = false;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_EXPORT_STREAM_H_
