#include "importer/html_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace ostrivane::importer {
namespace {

// Longer names are no element this reader treats apart; longer references are no reference.
constexpr std::size_t MAX_TAG_NAME = 12;
constexpr std::size_t MAX_REFERENCE = 32;
// Lists nested deeper than this are indented as the deepest.
constexpr std::size_t MAX_LIST_DEPTH = 16;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view FENCE = "```";

struct NamedReference {
  std::string_view name;
  std::string_view text;
};
constexpr NamedReference NAMED_REFERENCES[] = {
    {"amp", "&"},           {"lt", "<"},            {"gt", ">"},            {"quot", "\""},
    {"apos", "'"},          {"nbsp", " "},          {"ndash", "\xE2\x80\x93"}, {"mdash", "\xE2\x80\x94"},
    {"hellip", "\xE2\x80\xA6"}, {"lsquo", "\xE2\x80\x98"}, {"rsquo", "\xE2\x80\x99"}, {"ldquo", "\xE2\x80\x9C"},
    {"rdquo", "\xE2\x80\x9D"}, {"bull", "\xE2\x80\xA2"}, {"middot", "\xC2\xB7"}, {"copy", "\xC2\xA9"},
    {"reg", "\xC2\xAE"},    {"trade", "\xE2\x84\xA2"}, {"times", "\xC3\x97"}, {"divide", "\xC3\xB7"},
    {"deg", "\xC2\xB0"},    {"euro", "\xE2\x82\xAC"}, {"pound", "\xC2\xA3"}, {"larr", "\xE2\x86\x90"},
    {"rarr", "\xE2\x86\x92"},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

void append_utf8(std::string& out, std::uint32_t code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    out += REPLACEMENT;
  } else if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The text a reference names ("amp", "#38", "#x26": what lies between '&' and ';'), or nothing
// when it names none.
std::optional<std::string> reference_text(std::string_view name) {
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t code = 0;
    for (char c : digits) {
      const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c)) ? lower(c) - 'a' + 10
                                                                              : -1;
      if (value < 0) return std::nullopt;
      // Past the last code point every value reads alike; stopping there keeps the sum in range.
      code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value), 0x110000);
    }
    std::string text;
    append_utf8(text, code);
    return text;
  }
  for (const NamedReference& reference : NAMED_REFERENCES) {
    if (reference.name == name) return std::string(reference.text);
  }
  return std::nullopt;
}

// The text being written: white space collapsed, and the breaks between blocks and lines held
// back until text follows them, so that none leads or trails.
class TextWriter {
 public:
  // Text outside <pre>: a blank only marks a space between words.
  void flowing(char c) {
    if (is_blank(c)) {
      space_ = true;
    } else {
      verbatim(c);
    }
  }
  void flowing(std::string_view text) {
    for (char c : text) flowing(c);
  }
  // Text as it stands (inside <pre>, and the writer's own marks).
  void verbatim(char c) {
    flush();
    out_ += c;
  }
  void verbatim(std::string_view text) {
    for (char c : text) verbatim(c);
  }
  void line_break() { breaks_ = std::max(breaks_, 1); }
  bool at_line_start() const { return out_.empty() || out_.back() == '\n'; }
  void block_break() { breaks_ = 2; }
  // What the next line opens with (a list item's mark) once text follows.
  void open_line(std::string prefix) {
    line_break();
    prefix_ = std::move(prefix);
  }
  std::string take() && { return std::move(out_); }

 private:
  void flush() {
    if (!out_.empty()) {
      if (breaks_ > 0) {
        out_ += breaks_ == 1 ? "\n" : "\n\n";
      } else if (space_) {
        out_ += ' ';
      }
    }
    breaks_ = 0;
    space_ = false;
    out_ += prefix_;
    prefix_.clear();
  }

  std::string out_;
  std::string prefix_;
  int breaks_ = 0;
  bool space_ = false;
};

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class HtmlReader {
 public:
  explicit HtmlReader(std::string_view html) : html_(html) {}

  std::string read() && {
    while (at_ < html_.size()) {
      const char c = html_[at_];
      if (c == '<' && tag()) continue;
      if (c == '&' && reference()) continue;
      character(c);
      ++at_;
    }
    return std::move(writer_).take();
  }

 private:
  void character(char c) {
    if (pre_ == 0) {
      writer_.flowing(c);
      return;
    }
    if (skip_newline_ && c == '\n') {
      skip_newline_ = false;
      return;
    }
    skip_newline_ = false;
    writer_.verbatim(c);
  }

  void text(std::string_view decoded) {
    for (char c : decoded) character(c);
  }

  // The next '>' at or after `from`, remembered so that no byte is searched twice.
  std::size_t next_close(std::size_t from) {
    if (close_ != std::string_view::npos && close_ < from) close_ = html_.find('>', from);
    return close_;
  }

  // Reads the tag at at_ ('<'); returns false when the '<' opens none and is text.
  bool tag() {
    if (html_.substr(at_).starts_with("<!--")) {
      const std::size_t end = html_.find("-->", at_ + 4);
      at_ = end == std::string_view::npos ? html_.size() : end + 3;
      return true;
    }
    std::size_t name_at = at_ + 1;
    const bool closing = name_at < html_.size() && html_[name_at] == '/';
    if (closing) ++name_at;
    if (name_at >= html_.size()) return false;
    const char first = html_[name_at];
    if (!is_letter(first) && first != '!' && first != '?') return false;
    const std::size_t end = next_close(name_at);
    if (end == std::string_view::npos) return false;
    std::string name;
    for (std::size_t i = name_at; i < end && is_alnum(html_[i]) && name.size() <= MAX_TAG_NAME; ++i) {
      name += lower(html_[i]);
    }
    at_ = end + 1;
    if (!closing && (name == "script" || name == "style")) skip_raw_text(name);
    else element(name, closing);
    return true;
  }

  // Skips what a <script> or <style> holds, to the end of its closing tag.
  void skip_raw_text(std::string_view name) {
    for (std::size_t i = at_; i + 1 < html_.size(); ++i) {
      if (html_[i] != '<' || html_[i + 1] != '/') continue;
      std::size_t k = 0;
      while (k < name.size() && i + 2 + k < html_.size() && lower(html_[i + 2 + k]) == name[k]) ++k;
      if (k < name.size()) continue;
      const std::size_t end = html_.find('>', i + 2 + k);
      at_ = end == std::string_view::npos ? html_.size() : end + 1;
      return;
    }
    at_ = html_.size();
  }

  void element(const std::string& name, bool closing) {
    if (name == "br") {
      if (pre_ > 0) writer_.verbatim('\n');
      else writer_.line_break();
    } else if (name == "pre") {
      pre(closing);
    } else if (name == "code") {
      if (pre_ == 0) writer_.verbatim('`');
    } else if (name == "ul" || name == "ol") {
      list(name == "ol", closing);
    } else if (name == "li") {
      if (closing) writer_.line_break();
      else item();
    } else if (name == "tr") {
      writer_.line_break();
    } else if (name == "td" || name == "th") {
      if (!closing) writer_.flowing(' ');
    } else if (is_one_of(name, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "table", "hr",
                                "section", "article", "header", "footer", "figure", "dl", "dt", "dd"})) {
      writer_.block_break();
    }
  }

  void pre(bool closing) {
    if (!closing) {
      if (pre_++ == 0) {
        writer_.block_break();
        writer_.verbatim(FENCE);
        writer_.line_break();
        skip_newline_ = true;
      }
    } else if (pre_ > 0 && --pre_ == 0) {
      if (!writer_.at_line_start()) writer_.line_break();
      writer_.verbatim(FENCE);
      writer_.block_break();
    }
  }

  void list(bool ordered, bool closing) {
    if (!closing) {
      const bool nested = !lists_.empty();
      if (lists_.size() < MAX_LIST_DEPTH) lists_.push_back({ordered, 0});
      else ++deeper_lists_;
      if (nested) writer_.line_break();
      else writer_.block_break();
      return;
    }
    if (deeper_lists_ > 0) {
      --deeper_lists_;
    } else if (!lists_.empty()) {
      lists_.pop_back();
    }
    if (lists_.empty()) writer_.block_break();
    else writer_.line_break();
  }

  void item() {
    if (lists_.empty()) {
      writer_.open_line("- ");
      return;
    }
    List& list = lists_.back();
    std::string prefix(2 * (lists_.size() - 1), ' ');
    prefix += list.ordered ? std::to_string(++list.count) + ". " : std::string("- ");
    writer_.open_line(std::move(prefix));
  }

  // Reads the reference at at_ ('&'); returns false when it names nothing and is text.
  bool reference() {
    const std::size_t limit = std::min(html_.size(), at_ + 2 + MAX_REFERENCE);
    std::size_t end = at_ + 1;
    while (end < limit && (is_alnum(html_[end]) || html_[end] == '#')) ++end;
    if (end >= limit || html_[end] != ';') return false;
    const std::optional<std::string> decoded = reference_text(html_.substr(at_ + 1, end - at_ - 1));
    if (!decoded) return false;
    text(*decoded);
    at_ = end + 1;
    return true;
  }

  struct List {
    bool ordered;
    int count;
  };

  std::string_view html_;
  std::size_t at_ = 0;
  std::size_t close_ = 0;
  TextWriter writer_;
  int pre_ = 0;
  bool skip_newline_ = false;
  std::vector<List> lists_;
  std::size_t deeper_lists_ = 0;
};

}  // namespace

std::string html_text(std::string_view html) { return HtmlReader(html).read(); }

}  // namespace ostrivane::importer
