#include "mcp/pages.h"

#include "base/code_points.h"

namespace ostrivane::mcp {
namespace {

// The byte length of the page that starts `rest`.
std::size_t page_bytes(std::string_view rest, std::size_t limit, std::size_t reach) {
  const std::string_view window = first_code_points(rest, limit);
  if (window.size() == rest.size()) return rest.size();
  // A cut is near when it leaves at least `limit - reach` code points on the page, so the
  // boundary it follows may begin one byte before that point.
  const std::size_t from = first_code_points(window, limit - reach).size() - 1;
  const std::string_view tail = window.substr(from);
  if (const std::size_t turn = tail.rfind("\n\n"); turn != std::string_view::npos) {
    return from + turn + 2;
  }
  if (const std::size_t line = tail.rfind('\n'); line != std::string_view::npos) {
    return from + line + 1;
  }
  return window.size();
}

constexpr std::string_view SPEAKERS[] = {"User", "Assistant"};

// The speaker whose turn starts with the line at the start of `line`, or empty.
std::string_view speaker_of_line(std::string_view line) {
  for (const std::string_view speaker : SPEAKERS) {
    if (line.starts_with(speaker) && line.substr(speaker.size()).starts_with(':')) return speaker;
  }
  return {};
}

}  // namespace

std::vector<std::string_view> continued_speakers(const std::vector<std::string_view>& pages) {
  std::vector<std::string_view> speakers;
  std::string_view speaker;
  bool at_line_start = true;
  for (const std::string_view page : pages) {
    const std::string_view opening = at_line_start ? speaker_of_line(page) : std::string_view();
    speakers.push_back(opening.empty() ? speaker : std::string_view());
    if (!opening.empty()) speaker = opening;
    for (std::size_t line = page.find('\n'); line != std::string_view::npos;
         line = page.find('\n', line + 1)) {
      if (const std::string_view next = speaker_of_line(page.substr(line + 1)); !next.empty()) {
        speaker = next;
      }
    }
    at_line_start = page.empty() || page.back() == '\n';
  }
  return speakers;
}

std::vector<std::string_view> split_pages(std::string_view text, std::size_t limit,
                                          std::size_t reach) {
  std::vector<std::string_view> pages;
  do {
    const std::size_t bytes = page_bytes(text, limit, reach);
    pages.push_back(text.substr(0, bytes));
    text.remove_prefix(bytes);
  } while (!text.empty());
  return pages;
}

}  // namespace ostrivane::mcp
