/*
 * Checks sentence splitting, word extraction, the stop-word list and summaries against literal
 * inputs and expected results. Splitting, words and summaries each have a case struct, a fixture
 * that takes it as parameter and one TEST_P body that calls the function and compares; the
 * instantiated suites feed their cases into that body. Summary scores rest on both splitting and
 * words, so a failure there can start in either.
 */
#include "summarizer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane {
namespace {

// Copies the views into strings that compare with the expected vectors. The split text must still
// be alive; a temporary passed within the same expression is.
std::vector<std::string> as_strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// `count` words in one sentence: `heavy` times "zeta", then the rest "xx"
// (which counts as a word but is too short to score), ending in a full stop.
std::string sentence_of(int count, int heavy) {
  std::string sentence;
  for (int i = 0; i < count; ++i) {
    sentence += i == 0 ? "" : " ";
    // Scoring words come first: count 5 and heavy 2 give "zeta zeta xx xx xx.".
    sentence += i < heavy ? "zeta" : "xx";
  }
  return sentence + ".";
}

struct SplitCase {
  std::string text;
  std::vector<std::string> sentences;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SplitCase.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class SplitSentences : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitSentences, CutsAtUnprotectedWhiteSpaceAfterEndMarks) {
  EXPECT_EQ(as_strings(split_sentences(GetParam().text)), GetParam().sentences);
}

// A mark counts only directly before white space: in "What?!" just the "!" ends the sentence, and
// the ")" after "above." prevents a cut. Each cut drops one white-space character, so "One. Two.
// " leaves " " as its last sentence and "x.\r\ny" keeps the "\n".
INSTANTIATE_TEST_SUITE_P(
    EndMarks, SplitSentences,
    testing::Values(SplitCase{"Hello there. How are you?", {"Hello there.", "How are you?"}},
                    SplitCase{"Wait... What?! Really.", {"Wait...", "What?!", "Really."}},
                    SplitCase{"(see above.) Next", {"(see above.) Next"}},
                    SplitCase{"Hello\u3002 World\u3002 Again", {"Hello\u3002 World\u3002 Again"}},
                    SplitCase{". a", {".", "a"}},
                    SplitCase{" . a", {" .", "a"}},
                    SplitCase{" Hi", {" Hi"}},
                    SplitCase{"", {""}},
                    SplitCase{"One. Two. ", {"One.", "Two.", ""}},
                    SplitCase{"One. Two.  ", {"One.", "Two.", " "}},
                    SplitCase{"The end.  Next", {"The end.", " Next"}},
                    SplitCase{"x.\r\ny", {"x.", "\ny"}}));

INSTANTIATE_TEST_SUITE_P(
    Abbreviations, SplitSentences,
    testing::Values(SplitCase{"Mr. X arrived. He sat down.", {"Mr. X arrived.", "He sat down."}},
                    SplitCase{"Mrs. X arrived. He sat down.", {"Mrs.", "X arrived.", "He sat down."}},
                    SplitCase{"Ok. Fine.", {"Ok. Fine."}},
                    SplitCase{"Go. Now", {"Go. Now"}},
                    SplitCase{"Call fooBa. Now", {"Call fooBa. Now"}},
                    SplitCase{"\u00C9a. Next", {"\u00C9a.", "Next"}},
                    SplitCase{"Mr? No.", {"Mr?", "No."}},
                    SplitCase{"We use tools, e.g. hammers. They work.", {"We use tools, e.g. hammers.", "They work."}},
                    SplitCase{"U.S. troops left. Then", {"U.S. troops left.", "Then"}},
                    SplitCase{"Is it e.g? Yes.", {"Is it e.g? Yes."}},
                    SplitCase{"Version 1.2. Next one.", {"Version 1.2. Next one."}},
                    SplitCase{"Pi is 3.14. Next.", {"Pi is 3.14.", "Next."}},
                    SplitCase{"\u00E9.\u00FC! Next", {"\u00E9.\u00FC! Next"}},
                    SplitCase{"\u0663.\u0664. Next", {"\u0663.\u0664. Next"}},
                    SplitCase{"a.\u0301. Next", {"a.\u0301.", "Next"}}));

// A lone 0x85 or 0xA0 reads as U+FFFD, not as white space; the pair C2 85 is U+0085 and cuts. In
// "End.\xC2 Next" the space survives, but U+FFFD stands between it and the mark, so nothing is
// cut. U+FFFD also breaks both abbreviation patterns, as in "Mr\xC3.".
INSTANTIATE_TEST_SUITE_P(
    IllFormedUtf8, SplitSentences,
    testing::Values(SplitCase{"End.\x85Next", {"End.\x85Next"}},
                    SplitCase{"End.\xC2\x85Next", {"End.", "Next"}},
                    SplitCase{"End.\xA0Next", {"End.\xA0Next"}},
                    SplitCase{"End.\xC2 Next", {"End.\xC2 Next"}},
                    SplitCase{"End\xFF. Next", {"End\xFF.", "Next"}},
                    SplitCase{"a.\xE2\x82. Next", {"a.\xE2\x82.", "Next"}},
                    SplitCase{"Mr\xC3. Next", {"Mr\xC3.", "Next"}},
                    SplitCase{"End.\xE3\x80 Next", {"End.\xE3\x80 Next"}}));

// "End." fits neither abbreviation rule, so the character after it alone decides.
TEST(SplitSentencesWhiteSpace, ExactlyTheTwentyNineCharactersSplit) {
  const std::vector<std::string> white_space = {
      "\t", "\n", "\v", "\f", "\r", "\x1C", "\x1D", "\x1E", "\x1F", " ",
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const std::string& space : white_space) {
    EXPECT_EQ(as_strings(split_sentences("End." + space + "Next")), (std::vector<std::string>{"End.", "Next"}))
        << "after U+" << std::hex << static_cast<int>(static_cast<unsigned char>(space[0]));
  }
  // The NUL is built by length, since a literal "\0" would convert to an empty string and test
  // nothing.
  const std::vector<std::string> not_white_space = {"\u200B", "\uFEFF", "\u180E", std::string(1, '\0'), "_"};
  for (const std::string& other : not_white_space) {
    EXPECT_EQ(split_sentences("End." + other + "Next").size(), 1u);
  }
}

struct WordsCase {
  std::string text;
  std::vector<std::string> words;
};
void PrintTo(const WordsCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class Words : public testing::TestWithParam<WordsCase> {};

TEST_P(Words, AreRunsOfWordCharactersInTheLowerCasedText) { EXPECT_EQ(words(GetParam().text), GetParam().words); }

// General category decides: fractions, superscripts and Roman numerals are numbers and stay in
// words, while combining marks, U+203F and U+200D end a run. That is why the Devanagari words fall
// apart at their vowel signs and virama.
INSTANTIATE_TEST_SUITE_P(
    Characters, Words,
    testing::Values(WordsCase{"", {}},
                    WordsCase{"Don't", {"don", "t"}},
                    WordsCase{"snake_case", {"snake_case"}},
                    WordsCase{"e-mail", {"e", "mail"}},
                    WordsCase{"3.14", {"3", "14"}},
                    WordsCase{"\u00BD x\u00B2 \u216B", {"\u00BD", "x\u00B2", "\u217B"}},
                    WordsCase{"cafe\u0301", {"cafe"}},
                    WordsCase{"\u0928\u092E\u0938\u094D\u0924\u0947", {"\u0928\u092E\u0938", "\u0924"}},
                    WordsCase{"\u0939\u093F\u0928\u094D\u0926\u0940", {"\u0939", "\u0928", "\u0926"}},
                    WordsCase{"a\u203Fb a\u200Db", {"a", "b", "a", "b"}},
                    WordsCase{"\u01C5ungla \u00AA \u0660\u0661", {"\u01C6ungla", "\u00AA", "\u0660\u0661"}},
                    WordsCase{"THE End", {"the", "end"}}));

INSTANTIATE_TEST_SUITE_P(
    CaseMapping, Words,
    testing::Values(WordsCase{"\u0130stanbul", {"i", "stanbul"}},
                    WordsCase{"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},
                    WordsCase{"\u03A3\u039F \u03A3", {"\u03C3\u03BF", "\u03C3"}},
                    WordsCase{"\u0391\u03A3'\u0392", {"\u03B1\u03C3", "\u03B2"}},
                    WordsCase{"\u0391'\u03A3", {"\u03B1", "\u03C2"}},
                    WordsCase{"\u0391\u03A3. \u0392\u0393", {"\u03B1\u03C2", "\u03B2\u03B3"}},
                    WordsCase{"\u212A\u0130I", {"ki", "i"}}));

// U+FFFD separates words and also ends the look-ahead for sigma, which is therefore final before
// 0xFF. The literals are split before "cd" and "ab" because the hex escape would take those
// letters as digits.
INSTANTIATE_TEST_SUITE_P(
    IllFormedUtf8, Words,
    testing::Values(WordsCase{"caf\xC3", {"caf"}},
                    WordsCase{"ab\xFF" "cd", {"ab", "cd"}},
                    WordsCase{"\xED\xA0\x80x", {"x"}},
                    WordsCase{"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
                    WordsCase{"\xF0\x9F\x98" "ab", {"ab"}},
                    WordsCase{"\u0391\u03A3\xFF\u0392", {"\u03B1\u03C2", "\u03B2"}}));

// Equal size plus a successful lookup of each of these 65 distinct words leaves no room for an
// extra entry. The lookup is a binary search, so a misplaced entry can fail here too.
TEST(StopWords, HoldsTheSixtyFiveWordsAndNothingElse) {
  const std::vector<std::string_view> expected = {
      "the", "be", "to", "of", "and", "a", "in", "that", "have", "i", "it", "for", "not", "on", "with",
      "he", "as", "you", "do", "at", "this", "but", "his", "by", "from", "they", "we", "say", "her", "she",
      "or", "an", "will", "my", "one", "all", "would", "there", "their", "what", "so", "up", "out", "if",
      "about", "who", "get", "which", "go", "me", "is", "are", "was", "were", "can", "has", "had", "been",
      "context", "chat", "summary", "user", "assistant", "model", "ai"};
  EXPECT_EQ(STOP_WORDS.size(), expected.size());
  for (const std::string_view word : expected) EXPECT_TRUE(is_stop_word(word)) << word;
  for (const std::string_view word : {"The", "contexts", "", "b", "ais", "yo"}) EXPECT_FALSE(is_stop_word(word)) << word;
}

struct SummaryCase {
  std::string text;
  int max_sentences;
  std::string summary;
};
// The limit is printed too, as some cases differ in it alone.
void PrintTo(const SummaryCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.text) << " to " << c.max_sentences;
}

class Summarize : public testing::TestWithParam<SummaryCase> {};

TEST_P(Summarize, KeepsTheBestSentencesInTextOrder) {
  EXPECT_EQ(summarize(GetParam().text, GetParam().max_sentences), GetParam().summary);
}

// The trailing space in "Six. " makes an empty seventh sentence, so that text is condensed: "One."
// and the empty sentence both score 0, and the earlier is kept. In the last case "One." is
// dropped, since "one" is a stop word and the others score 0.5; the newlines between sentences
// become spaces.
INSTANTIATE_TEST_SUITE_P(
    SizeTest, Summarize,
    testing::Values(SummaryCase{"", 6, ""},
                    SummaryCase{"", 0, ""},
                    SummaryCase{"Hello there. How are you?", 6, "Hello there. How are you?"},
                    SummaryCase{"Hello there. How are you?", 2, "Hello there. How are you?"},
                    SummaryCase{"  No break here\r\n\tat all,  just lines\n", 1, "  No break here\r\n\tat all,  just lines\n"},
                    SummaryCase{"Hello there.", 0, ""},
                    SummaryCase{"Hello there. How are you?", 0, ""},
                    SummaryCase{"Hello there.", -1, ""},
                    SummaryCase{"One. Two. Three. Four. Five. Six.", 6, "One. Two. Three. Four. Five. Six."},
                    SummaryCase{"One. Two. Three. Four. Five. Six. ", 6, "One. Two. Three. Four. Five. Six."},
                    SummaryCase{"One.\nTwo.\nThree.\nFour.\nFive.\nSix.\nSeven.", 6,
                                "Two. Three. Four. Five. Six. Seven."}));

// In the first text "apples", "grow" and "orchards" occur twice, so the sentences score 1 + 1 +
// 0.5 + 1 = 3.5, (0.5 + 0.5) / 2 = 0.5 and 4.5. The first two owl and fox sentences tie at 3.5,
// and the earlier wins. With 51 words, 3 / 2 = 1.5 loses to 2. Five "Dune." sentences set the
// highest count to 5, which makes cedar 0.8, basil 0.6 and amber 0.4.
INSTANTIATE_TEST_SUITE_P(
    Scoring, Summarize,
    testing::Values(
        SummaryCase{"Apples grow on trees in orchards. Bananas are yellow. Apples and pears grow well in cool orchards.",
                    1, "Apples and pears grow well in cool orchards."},
        SummaryCase{"Apples grow on trees in orchards. Bananas are yellow. Apples and pears grow well in cool orchards.",
                    2, "Apples grow on trees in orchards. Apples and pears grow well in cool orchards."},
        SummaryCase{"Owls hunt mice at night. Foxes hunt mice at dusk. Owls and foxes rest by day.", 1,
                    "Owls hunt mice at night."},
        SummaryCase{"Owls hunt mice at night. Foxes hunt mice at dusk. Owls and foxes rest by day.", 2,
                    "Owls hunt mice at night. Foxes hunt mice at dusk."},
        SummaryCase{"A. B. C.", 2, "A. B."},
        SummaryCase{"The the THE the the. Banana split.", 1, "Banana split."},
        SummaryCase{"Lime lime lime. Pear lime.", 1, "Lime lime lime."},
        // Four words are halved, five (short and stop words included) are not.
        SummaryCase{"Zeta zeta zeta zeta. Zeta zeta zeta the xx.", 1, "Zeta zeta zeta the xx."},
        // Fifty words are not halved, fifty-one are.
        SummaryCase{sentence_of(51, 3) + " " + sentence_of(50, 2), 1, sentence_of(50, 2)},
        // 0.4 + 0.6 + 0.8 and 0.8 + 0.6 + 0.4 differ in the last bit: the
        // later sentence wins only if each is summed in its own word order.
        SummaryCase{"Cedar basil amber xx xx. Amber basil cedar xx xx. Basil. Cedar. Cedar. Dune. Dune. Dune. Dune. Dune.",
                    1, "Amber basil cedar xx xx."},
        SummaryCase{"Red.  Green green.  Blue blue blue.", 2, " Green green.  Blue blue blue."}));

// Sentences made of ill-formed bytes hold no words and score 0, so "Kiwi." wins with 1 / 2. Stray
// bytes in a chosen sentence come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    IllFormedUtf8, Summarize,
    testing::Values(SummaryCase{"Bad\xFF.", 5, "Bad\xFF."},
                    SummaryCase{"Caf\xC3 caf\xC3 caf\xC3. Bad\xFF bytes. Tea.", 2, "Caf\xC3 caf\xC3 caf\xC3. Bad\xFF bytes."},
                    SummaryCase{"\xF0\x9F\x98. \xE2\x82. \xC0\xAF. Kiwi.", 1, "Kiwi."}));

}  // namespace
}  // namespace ostrivane
