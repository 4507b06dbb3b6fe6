// A long text split into pages that an assistant can read one at a time.
#ifndef OSTRIVANE_MCP_PAGES_H_
#define OSTRIVANE_MCP_PAGES_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace ostrivane::mcp {

// The most code points on one page.
inline constexpr std::size_t PAGE_CODE_POINTS = 20'000;

// How far back from a page's limit, in code points, a cut looks for a boundary.
inline constexpr std::size_t BOUNDARY_REACH = 2'000;

// Splits `text` (valid UTF-8) into pages of at most `limit` code points (`reach` < `limit`),
// returned as consecutive views into `text` that together are all of it. An empty text is one
// empty page. A page that must be cut ends after the last blank line (a break between turns)
// within the last `reach` code points before the limit; failing that, after the last line break
// there; failing that, at the limit itself. Never cuts inside a code point. O(text bytes).
std::vector<std::string_view> split_pages(std::string_view text,
                                          std::size_t limit = PAGE_CODE_POINTS,
                                          std::size_t reach = BOUNDARY_REACH);

// For each of `pages` (consecutive views into one text, as split_pages returns them), the speaker
// of the turn the page starts inside: "User" or "Assistant", from the last line before the page
// that begins with "User:" or "Assistant:"; empty for a page that itself begins with such a line
// or that comes before any. The views point into static storage. O(text bytes).
std::vector<std::string_view> continued_speakers(const std::vector<std::string_view>& pages);

}  // namespace ostrivane::mcp

#endif  // OSTRIVANE_MCP_PAGES_H_
