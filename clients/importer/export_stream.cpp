#include "importer/export_stream.h"

#include "importer/export_errors.h"

namespace ostrivane::importer {
namespace {

constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 16;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Takes `c`, a character inside a JSON string; returns whether it is the closing quote.
bool closes_string(char c, bool& escaped) {
  if (escaped) {
    escaped = false;
    return false;
  }
  escaped = c == '\\';
  return c == '"';
}

// Appends to a record's text until it passes the bound, then only counts.
class RecordText {
 public:
  void push(char c) {
    if (text_.size() < ExportStream::MAX_RECORD_BYTES) {
      text_ += c;
    } else {
      too_large_ = true;
    }
  }
  ExportItem item(std::string position) && {
    ExportItem item{std::move(text_), std::move(position), std::nullopt};
    if (too_large_) {
      item.text.clear();
      item.text.shrink_to_fit();
      item.problem = "larger than " + std::to_string(ExportStream::MAX_RECORD_BYTES >> 20) + " MB";
    }
    return item;
  }

 private:
  std::string text_;
  bool too_large_ = false;
};

}  // namespace

ExportStream::ExportStream(ByteSource& source) : source_(source), buffer_(BUFFER_BYTES) {
  for (char expected : BYTE_ORDER_MARK) {
    if (peek() != expected) break;
    take();
  }
  // Blank lines before the first record still count as lines of a JSON Lines file.
  while (peek() && is_blank(*peek())) {
    if (take() == '\n') ++count_;
  }
  if (peek() == '[') {
    take();
    array_ = true;
    count_ = 0;
  } else if (peek() == '{' && enter_conversations_member()) {
    array_ = true;
    count_ = 0;
  }
}

bool ExportStream::enter_conversations_member() {
  constexpr std::string_view MEMBER = "conversations";
  std::string read;
  std::string key;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Where the scan stands among the members of the top-level object.
  enum class Expect { KEY, COLON, VALUE, OTHER } expect = Expect::OTHER;
  bool reading_key = false;
  while (read.size() < MAX_RECORD_BYTES && peek()) {
    const char c = take();
    read += c;
    if (in_string) {
      if (c == '\n') break;  // no JSON: the lines are the records
      if (closes_string(c, escaped)) {
        in_string = false;
        if (reading_key) expect = Expect::COLON;
        reading_key = false;
        continue;
      }
      if (reading_key && key.size() <= MEMBER.size()) key += c;
      continue;
    }
    if (is_blank(c)) continue;
    if (depth == 1 && expect == Expect::KEY && c == '"') {
      in_string = true;
      reading_key = true;
      key.clear();
      continue;
    }
    if (depth == 1 && expect == Expect::COLON && c == ':') {
      expect = Expect::VALUE;
      continue;
    }
    if (depth == 1 && expect == Expect::VALUE) {
      if (c == '[' && key == MEMBER) return true;
      expect = Expect::OTHER;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth == 1) expect = Expect::KEY;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) break;
    } else if (c == ',' && depth == 1) {
      expect = Expect::KEY;
    }
  }
  offset_ -= read.size();
  replay_ = std::move(read);
  replay_at_ = 0;
  return false;
}

bool ExportStream::fill() {
  if (begin_ < end_) return true;
  begin_ = 0;
  end_ = source_.read(buffer_.data(), buffer_.size());
  return end_ > 0;
}

std::optional<char> ExportStream::peek() {
  if (replay_at_ < replay_.size()) return replay_[replay_at_];
  if (!fill()) return std::nullopt;
  return buffer_[begin_];
}

char ExportStream::take() {
  ++offset_;
  if (replay_at_ < replay_.size()) {
    const char c = replay_[replay_at_++];
    if (replay_at_ == replay_.size()) {
      replay_ = std::string();
      replay_at_ = 0;
    }
    return c;
  }
  return buffer_[begin_++];
}

std::optional<ExportItem> ExportStream::next() {
  if (finished_) return std::nullopt;
  std::optional<ExportItem> item = array_ ? next_element() : next_line();
  if (!item) finished_ = true;
  return item;
}

std::optional<ExportItem> ExportStream::next_element() {
  while (peek() && (is_blank(*peek()) || *peek() == ',')) take();
  if (!peek()) throw ExportError("the file ends before the array's closing ']'");
  if (*peek() == ']') return std::nullopt;
  ++count_;
  const std::string position =
      "conversation " + std::to_string(count_) + " (byte " + std::to_string(offset_) + ")";
  RecordText text;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  while (true) {
    const std::optional<char> next = peek();
    if (!next) throw ExportError("the file ends inside " + position);
    const char c = *next;
    if (!in_string && depth == 0 && (c == ',' || c == ']' || is_blank(c))) break;
    text.push(take());
    if (in_string) {
      in_string = !closes_string(c, escaped);
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) break;
    }
  }
  return std::move(text).item(position);
}

std::optional<ExportItem> ExportStream::next_line() {
  while (true) {
    if (!peek()) return std::nullopt;
    ++count_;
    RecordText text;
    bool blank = true;
    while (peek() && *peek() != '\n') {
      const char c = take();
      blank = blank && is_blank(c);
      text.push(c);
    }
    if (peek()) take();
    if (!blank) return std::move(text).item("line " + std::to_string(count_));
  }
}

}  // namespace ostrivane::importer
