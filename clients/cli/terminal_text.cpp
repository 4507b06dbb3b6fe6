#include "cli/terminal_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ostrivane::cli {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view NOT_BOLD = "\x1b[22m";
constexpr std::string_view ELLIPSIS = "…";
constexpr UChar32 SOFT_HYPHEN = 0xAD;

bool ascii_word(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Appends `text` to `out` as printable() writes it.
void append_printable(std::string_view text, bool one_line, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out += one_line ? ' ' : static_cast<char>(c);
    } else if (c == '\r') {
      if (one_line) out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      out += REPLACEMENT;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += REPLACEMENT;  // U+0080 to U+009F, the C1 controls
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The columns of one code point, as display_width() counts them.
std::size_t columns_of(UChar32 c) {
  const std::int8_t category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
      (category == U_FORMAT_CHAR && c != SOFT_HYPHEN)) {
    return 0;
  }
  const int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

// Calls `each(end, columns)` for each code point of `text`, in order: the byte offset after it
// and its columns.
template <typename Each>
void for_each_code_point(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    each(static_cast<std::size_t>(i), columns_of(c));
  }
}

std::string formatted_time(double timestamp, const char* format) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(timestamp));
  std::tm parts{};
  char text[32];
  if (!gmtime_r(&seconds, &parts) || std::strftime(text, sizeof text, format, &parts) == 0) {
    return "?";
  }
  return text;
}

}  // namespace

std::string printable(std::string_view text, bool one_line) {
  std::string out;
  out.reserve(text.size());
  append_printable(text, one_line, out);
  return out;
}

std::string highlighted(std::string_view passage, const std::vector<std::string>& terms,
                        bool bold) {
  if (!bold) return printable(passage, true);
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    for (std::size_t at = passage.find(term); at != std::string_view::npos;
         at = passage.find(term, at + 1)) {
      const std::size_t end = at + term.size();
      const bool joined_before = at > 0 && ascii_word(passage[at - 1]) && ascii_word(term.front());
      const bool joined_after =
          end < passage.size() && ascii_word(passage[end]) && ascii_word(term.back());
      if (!joined_before && !joined_after) found.emplace_back(at, end);
    }
  }
  std::sort(found.begin(), found.end());
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < found.size();) {
    const std::size_t start = found[i].first;
    std::size_t end = found[i].second;
    for (++i; i < found.size() && found[i].first <= end; ++i) end = std::max(end, found[i].second);
    append_printable(passage.substr(done, start - done), true, out);
    out += BOLD;
    append_printable(passage.substr(start, end - start), true, out);
    out += NOT_BOLD;
    done = end;
  }
  append_printable(passage.substr(done), true, out);
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for_each_code_point(text, [&width](std::size_t, std::size_t columns) {
    width += columns;
  });
  return width;
}

std::string column(std::string_view text, std::size_t width) {
  std::size_t used = display_width(text);
  if (used <= width) return std::string(text) + std::string(width - used, ' ');
  if (width == 0) return "";
  // What fits beside the ellipsis: whole characters, each with the marks that follow it.
  std::size_t kept = 0;
  used = 0;
  bool full = false;
  for_each_code_point(text, [&](std::size_t end, std::size_t columns) {
    full = full || used + columns > width - 1;
    if (full) return;
    used += columns;
    kept = end;
  });
  return std::string(text.substr(0, kept)) + std::string(ELLIPSIS) +
         std::string(width - 1 - used, ' ');
}

std::string utc_date(double timestamp) { return formatted_time(timestamp, "%Y-%m-%d"); }

std::string utc_date_time(double timestamp) {
  return formatted_time(timestamp, "%Y-%m-%d %H:%M UTC");
}

}  // namespace ostrivane::cli
