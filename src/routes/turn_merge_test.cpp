#include "routes/turn_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrivane {
namespace {

// Six turns as the importer writes them.
constexpr char SIX[] =
    "User: one\n\nAssistant: two\n\nUser: three\n\nAssistant: four\n\nUser: five\n\n"
    "Assistant: six";

TEST(SplitTurnsTest, CutsAtTheMarkersAtLineStartsAndCoversTheText) {
  const struct {
    const char* text;
    std::vector<std::string_view> turns;
  } cases[] = {
      {"", {}},
      {"no markers at all", {"no markers at all"}},
      {"User: a\n\nAssistant: b", {"User: a\n\n", "Assistant: b"}},
      {"lead\nUser: a\r\nAssistant: b\rUser: c", {"lead\n", "User: a\r\n", "Assistant: b\r", "User: c"}},
      // A marker within a line, in another case or without its colon starts nothing.
      {"User: say User: hi\nuser: no\nAssistant no\nAssistant:", {"User: say User: hi\nuser: no\nAssistant no\n", "Assistant:"}},
      // A reply of several paragraphs is one turn.
      {"User: q\n\nAssistant: p1\n\np2\n", {"User: q\n\n", "Assistant: p1\n\np2\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_turns(c.text), c.turns);
  }
}

TEST(NormalisedTurnTest, CollapsesEveryRunOfWhiteSpaceAndTrimsTheEnds) {
  const struct {
    const char* turn;
    const char* normalised;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"User: a  b\n\n", "User: a b"},
      {"\tUser:\r\n a\xC2\xA0\xE2\x80\x83 b ", "User: a b"},  // NBSP and EM SPACE are white space
      {"User: A b", "User: A b"},                              // case counts
      {"x\xFF y", "x\xFF y"},                                  // a stray byte stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    EXPECT_EQ(normalised_turn(c.turn), c.normalised);
  }
}

TEST(MergeTurnsTest, DecidesByTheRulesInOrder) {
  const struct {
    const char* name;
    std::string stored;
    std::string update;
    TurnMergeKind kind;
    std::string text;
  } cases[] = {
      {"the same text", SIX, SIX, TurnMergeKind::SAME, SIX},
      {"the same turns, spaced otherwise", SIX, std::string(SIX) + "\n",
       TurnMergeKind::SAME, std::string(SIX) + "\n"},
      {"the last exchange, as a lazily drawn page shows it", SIX,
       "User: five\n\nAssistant: six", TurnMergeKind::KEEP_STORED, SIX},
      {"a middle stretch, spaced otherwise", SIX,
       "  User:  three\nAssistant: four \xC2\xA0\n", TurnMergeKind::KEEP_STORED, SIX},
      {"turns apart, in order", SIX, "User: one\n\nUser: five", TurnMergeKind::KEEP_STORED, SIX},
      {"an empty update", SIX, "", TurnMergeKind::KEEP_STORED, SIX},
      {"the conversation goes on", SIX, std::string(SIX) + "\n\nUser: seven",
       TurnMergeKind::TAKE_UPDATE, std::string(SIX) + "\n\nUser: seven"},
      {"a partial copy grown with the earlier turns", "User: five\n\nAssistant: six", SIX,
       TurnMergeKind::TAKE_UPDATE, SIX},
      {"nothing stored", "", "User: hi", TurnMergeKind::TAKE_UPDATE, "User: hi"},
      {"nothing either side", "", "\n", TurnMergeKind::SAME, "\n"},
      {"the last exchange and a new one", SIX,
       "User: five\n\nAssistant: six\n\nUser: seven\n\nAssistant: eight", TurnMergeKind::MERGE,
       std::string(SIX) + "\n\nUser: seven\n\nAssistant: eight"},
      {"earlier turns before the stored ones", "User: three\n\nAssistant: four\n\nUser: five",
       "User: one\n\nAssistant: two\n\nUser: three\n", TurnMergeKind::MERGE,
       "User: one\n\nAssistant: two\n\nUser: three\n\nAssistant: four\n\nUser: five"},
      {"the longest overlap wins", "User: x\n\nAssistant: a\n\nAssistant: a",
       "Assistant: a\n\nAssistant: a\n\nUser: b", TurnMergeKind::MERGE,
       "User: x\n\nAssistant: a\n\nAssistant: a\n\nUser: b"},
      {"an edited turn", SIX,
       "User: one\n\nAssistant: two\n\nUser: THREE\n\nAssistant: four\n\nUser: five\n\n"
       "Assistant: six",
       TurnMergeKind::REPLACE,
       "User: one\n\nAssistant: two\n\nUser: THREE\n\nAssistant: four\n\nUser: five\n\n"
       "Assistant: six"},
      {"a regenerated answer: a branch", SIX, "User: five\n\nAssistant: seven",
       TurnMergeKind::REPLACE, "User: five\n\nAssistant: seven"},
      {"a speaker changed", "User: a", "Assistant: a", TurnMergeKind::REPLACE, "Assistant: a"},
      {"text without turns, changed", "a note", "another note", TurnMergeKind::REPLACE,
       "another note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TurnMerge merge = merge_turns(c.stored, c.update);
    EXPECT_EQ(merge.kind, c.kind);
    EXPECT_EQ(merge.text, c.text);
  }
}

}  // namespace
}  // namespace ostrivane
