#include "routes/turn_merge.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <unordered_map>

namespace ostrivane {
namespace {

constexpr std::string_view MARKERS[] = {"User:", "Assistant:"};

bool starts_turn(std::string_view text, std::size_t line_start) {
  const std::string_view line = text.substr(line_start);
  for (std::string_view marker : MARKERS) {
    if (line.starts_with(marker)) return true;
  }
  return false;
}

// Where the line after the one holding `at` starts, or the end of `text`. "\r\n", "\n" and a lone
// "\r" end a line, as the page reads them.
std::size_t next_line(std::string_view text, std::size_t at) {
  const std::size_t end = text.find_first_of("\r\n", at);
  if (end == std::string_view::npos) return text.size();
  return text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
}

// Each turn of `texts` as a number, equal numbers for equal normalised texts.
class TurnNumbers {
 public:
  std::vector<std::size_t> of(const std::vector<std::string_view>& turns) {
    std::vector<std::size_t> numbers;
    numbers.reserve(turns.size());
    for (std::string_view turn : turns) {
      numbers.push_back(numbers_.try_emplace(normalised_turn(turn), numbers_.size()).first->second);
    }
    return numbers;
  }

 private:
  std::unordered_map<std::string, std::size_t> numbers_;
};

bool is_subsequence(const std::vector<std::size_t>& part, const std::vector<std::size_t>& whole) {
  std::size_t matched = 0;
  for (std::size_t i = 0; i < whole.size() && matched < part.size(); ++i) {
    if (whole[i] == part[matched]) ++matched;
  }
  return matched == part.size();
}

// The length of the longest prefix of `head` that is a suffix of `tail`, by Knuth, Morris and
// Pratt's failure function over `head`: O(size of both).
std::size_t overlap(const std::vector<std::size_t>& tail, const std::vector<std::size_t>& head) {
  if (head.empty()) return 0;
  std::vector<std::size_t> failure(head.size(), 0);
  for (std::size_t i = 1, k = 0; i < head.size(); ++i) {
    while (k > 0 && head[i] != head[k]) k = failure[k - 1];
    if (head[i] == head[k]) ++k;
    failure[i] = k;
  }
  std::size_t matched = 0;
  for (std::size_t turn : tail) {
    if (matched == head.size()) matched = failure[matched - 1];
    while (matched > 0 && turn != head[matched]) matched = failure[matched - 1];
    if (turn == head[matched]) ++matched;
  }
  return matched;
}

// `first` whole, then `second` from its turn `from` on, a blank line between them.
std::string joined(std::string_view first, std::string_view second,
                   const std::vector<std::string_view>& second_turns, std::size_t from) {
  const std::size_t kept = first.find_last_not_of(" \t\r\n");
  std::string text(first.substr(0, kept == std::string_view::npos ? 0 : kept + 1));
  text += "\n\n";
  text += second.substr(static_cast<std::size_t>(second_turns[from].data() - second.data()));
  return text;
}

}  // namespace

std::vector<std::string_view> split_turns(std::string_view text) {
  std::vector<std::string_view> turns;
  std::size_t start = 0;
  for (std::size_t line = next_line(text, 0); line < text.size(); line = next_line(text, line)) {
    if (!starts_turn(text, line)) continue;
    turns.push_back(text.substr(start, line - start));
    start = line;
  }
  if (start < text.size()) turns.push_back(text.substr(start));
  return turns;
}

std::string normalised_turn(std::string_view turn) {
  std::string out;
  out.reserve(turn.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(turn.data());
  const auto length = static_cast<std::int32_t>(turn.size());
  bool in_space = false;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out.append(turn.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

namespace {

// The turns of `text` that hold more than white space: a blank stretch before the first marker
// says nothing of the conversation.
std::vector<std::string_view> spoken_turns(std::string_view text) {
  std::vector<std::string_view> turns = split_turns(text);
  std::erase_if(turns, [](std::string_view turn) { return normalised_turn(turn).empty(); });
  return turns;
}

}  // namespace

TurnMerge merge_turns(std::string_view stored, std::string_view update) {
  const std::vector<std::string_view> stored_turns = spoken_turns(stored);
  const std::vector<std::string_view> update_turns = spoken_turns(update);
  TurnNumbers numbers;
  const std::vector<std::size_t> s = numbers.of(stored_turns);
  const std::vector<std::size_t> u = numbers.of(update_turns);
  if (u == s) return {TurnMergeKind::SAME, std::string(update)};
  if (is_subsequence(u, s)) return {TurnMergeKind::KEEP_STORED, std::string(stored)};
  if (is_subsequence(s, u)) return {TurnMergeKind::TAKE_UPDATE, std::string(update)};
  if (const std::size_t k = overlap(s, u); k > 0) {
    return {TurnMergeKind::MERGE, joined(stored, update, update_turns, k)};
  }
  if (const std::size_t k = overlap(u, s); k > 0) {
    return {TurnMergeKind::MERGE, joined(update, stored, stored_turns, k)};
  }
  return {TurnMergeKind::REPLACE, std::string(update)};
}

}  // namespace ostrivane
