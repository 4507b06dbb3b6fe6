// The turns of a conversation's text and what an update of a stored conversation by its URL makes
// of the two: kept, taken, merged or a replacement.
//
// A turn starts at a line that begins with "User:" or "Assistant:" (the form the capture script
// and the importer write); text before the first such line, or a text without one, is a turn of
// its own. Two turns are the same when their texts are equal after normalising white space: each
// run of Unicode White_Space code points becomes one space (U+0020) and the runs at either end go,
// so that the blank lines between turns, a trailing line break and the non-breaking spaces that a
// page's text carries do not tell two copies apart. Everything else counts, the speaker's marker,
// case and punctuation included; a byte that is not UTF-8 counts as itself.
//
// Turns are compared by interning their normalised texts in a hash table, each distinct text
// given a number, so that the rules below compare numbers: O(S + U) for texts of S and U bytes,
// expected, with no comparison of two texts beyond the table's own.

#ifndef OSTRIVANE_ROUTES_TURN_MERGE_H_
#define OSTRIVANE_ROUTES_TURN_MERGE_H_

#include <string>
#include <string_view>
#include <vector>

namespace ostrivane {

// The turns of `text` in order, each the exact stretch of bytes it spans (its line breaks
// included), together covering `text` from its first byte to its last; none for an empty text.
// The views point into `text`. O(size of `text`).
std::vector<std::string_view> split_turns(std::string_view text);

// A turn's text with its white space normalised as the file comment says. O(size of `turn`).
std::string normalised_turn(std::string_view turn);

// What an update makes of the stored conversation of its URL.
enum class TurnMergeKind {
  SAME,         // the two hold the same turns: the update, as a copy of the stored conversation
  KEEP_STORED,  // every turn of the update is among the stored ones, in order: the stored stays
  TAKE_UPDATE,  // every stored turn is among the update's, in order: the update holds them all
  MERGE,        // the two overlap at their ends: the union, stored turns first or last
  REPLACE,      // the conversation changed (an edited or regenerated turn, a branch)
};

struct TurnMerge {
  TurnMergeKind kind;
  std::string text;  // the conversation to store: update, stored, update, their union or update
};

// Decides, the first rule that holds winning, where S are the stored turns and U the update's:
//  0. SAME when U equals S: `text` is `update`;
//  1. KEEP_STORED when U is a subsequence of S: `text` is `stored`;
//  2. TAKE_UPDATE when S is a subsequence of U: `text` is `update`;
//  3. MERGE when a suffix of S is a prefix of U (the longest such overlap, at least one turn):
//     S then the rest of U; else when a suffix of U is a prefix of S: U then the rest of S. Each
//     turn keeps its bytes as its side wrote it, a line break joining the two sides;
//  4. REPLACE otherwise: `text` is `update`.
// An empty side has no turns: an empty update is KEEP_STORED (SAME beside an empty stored text),
// an empty stored text TAKE_UPDATE.
// Thread-safe. O(size of `stored` + size of `update`), expected.
TurnMerge merge_turns(std::string_view stored, std::string_view update);

}  // namespace ostrivane

#endif  // OSTRIVANE_ROUTES_TURN_MERGE_H_
