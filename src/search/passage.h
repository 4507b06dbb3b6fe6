// The passage of a document where a search matched: a few sentences around the best match,
// short enough to show in a list of results, with the query's words found in it.

#ifndef OSTRIVANE_SEARCH_PASSAGE_H_
#define OSTRIVANE_SEARCH_PASSAGE_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane::search {

// A stretch of text, [begin, end) in code points.
struct TextSpan {
  std::size_t begin;
  std::size_t end;

  bool operator==(const TextSpan&) const = default;
};

struct Passage {
  std::size_t start = 0;  // in code points of the document
  std::size_t end = 0;
  std::string text;                // the document's code points [start, end)
  std::vector<std::string> terms;  // each distinct hit inside it, as written, in order of appearance

  bool operator==(const Passage&) const = default;
};

// The most code points a passage holds, unless one word alone is longer.
inline constexpr std::size_t PASSAGE_MAX_CODE_POINTS = 400;

// Cuts the passage of `document` (valid UTF-8) for a search whose words occur at `hits`
// (increasing, not overlapping, within the document; may be empty) and whose nearest window
// in meaning is `window`, when known.
//
// Sentences end at a newline, or after ".", "!", "?", "…" or their full-width forms followed by
// white space (the full-width ones also without). The passage grows around one sentence: the
// one holding the most distinct hits (distinct by their text, ignoring ASCII case), ties going
// to the one whose paragraph holds the most, then to one inside `window`, then to the earliest; without hits, the sentence where `window`
// begins; without either, the first. It takes the sentences after it and those before in turn
// (without hits, first every sentence after it that fits), within its paragraph (a blank line
// ends one, as it ends a turn of a conversation) and while the whole stays within
// PASSAGE_MAX_CODE_POINTS; a sentence longer than that is cut
// to that many code points around its first hit (or from its start), at white space where one
// lies near. White space at either end is left out. O(bytes of the document + hits).
Passage cut_passage(std::string_view document, std::span<const TextSpan> hits,
                    std::optional<TextSpan> window);

}  // namespace ostrivane::search

#endif  // OSTRIVANE_SEARCH_PASSAGE_H_
