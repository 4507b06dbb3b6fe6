#include "mcp/pages.h"

#include "code_points.h"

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

}  // namespace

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
