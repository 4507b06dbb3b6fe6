#include "search/passage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrivane::search {
namespace {

using Terms = std::vector<std::string>;

TEST(Passage, GrowsAroundTheSentenceWithTheMostDistinctHits) {
  // Code points: "Alpha one. " is 0-10, "Beta two. " 11-20, "Gamma beta gamma. " 21-38.
  const std::string text = "Alpha one. Beta two. Gamma beta gamma. Delta.";
  // Hits: "Beta"(11-15), "beta"(27-31), "Gamma"(21-26), "gamma"(32-37).
  const std::vector<TextSpan> hits = {{11, 15}, {21, 26}, {27, 31}, {32, 37}};
  const Passage passage = cut_passage(text, hits, std::nullopt);
  // Everything fits, so it holds every sentence; the terms are the hits as written.
  EXPECT_EQ(passage.start, 0u);
  EXPECT_EQ(passage.end, 45u);
  EXPECT_EQ(passage.text, text);
  EXPECT_EQ(passage.terms, (Terms{"Beta", "Gamma", "beta", "gamma"}));
}

TEST(Passage, StaysWithinItsParagraph) {
  const std::string text = "User: hi.\n\nAssistant: The reef. More reef talk.\n\nUser: thanks.";
  const Passage passage = cut_passage(text, std::vector<TextSpan>{{26, 30}, {37, 41}}, std::nullopt);
  EXPECT_EQ(passage.start, 11u);
  EXPECT_EQ(passage.end, 47u);
  EXPECT_EQ(passage.text, "Assistant: The reef. More reef talk.");
  EXPECT_EQ(passage.terms, (Terms{"reef"}));
}

TEST(Passage, CountsCodePointsNotBytesAndStaysWithinItsLength) {
  // 300 code points of filler sentences on either side of the one that matters, an emoji
  // (4 bytes, one code point) and accented letters (2 bytes) before it.
  std::string before;
  for (int i = 0; i < 30; ++i) before += "Café élan. ";  // 11 code points each
  before += "😀 ";
  const std::string key = "The Zanzibar ferry leaves at 07:30.";
  std::string after;
  for (int i = 0; i < 30; ++i) after += " Filler words here.";  // 19 each
  const std::string text = before + key + after;
  const std::size_t key_start = 30 * 11 + 2;  // 332
  const std::vector<TextSpan> hits = {{key_start + 4, key_start + 12}};  // "Zanzibar"
  const Passage passage = cut_passage(text, hits, std::nullopt);

  EXPECT_LE(passage.end - passage.start, PASSAGE_MAX_CODE_POINTS);
  EXPECT_LE(passage.start, key_start);
  EXPECT_GE(passage.end, key_start + key.size());
  EXPECT_NE(passage.text.find(key), std::string::npos);
  EXPECT_EQ(passage.terms, (Terms{"Zanzibar"}));
  // The text is exactly the code points [start, end): rebuild it from the literal parts.
  std::u32string all;
  for (std::size_t i = 0; i < 30; ++i) all += U"Café élan. ";
  all += U"😀 The Zanzibar ferry leaves at 07:30.";
  for (int i = 0; i < 30; ++i) all += U" Filler words here.";
  ASSERT_EQ(all.size(), 30u * 11 + 2 + key.size() + 30 * 19);
  std::u32string expected = all.substr(passage.start, passage.end - passage.start);
  std::string expected_utf8;
  for (char32_t c : expected) {
    if (c < 0x80) {
      expected_utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      expected_utf8 += static_cast<char>(0xC0 | (c >> 6));
      expected_utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      expected_utf8 += static_cast<char>(0xE0 | (c >> 12));
      expected_utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      expected_utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      expected_utf8 += static_cast<char>(0xF0 | (c >> 18));
      expected_utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      expected_utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      expected_utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  EXPECT_EQ(passage.text, expected_utf8);
}

TEST(Passage, WithoutHitsItOpensWhereTheWindowBegins) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Small talk sentence number " + std::to_string(10 + i) + ".\n";
  // Each line is 31 code points with its newline; line 20 starts at 620.
  const Passage passage = cut_passage(text, {}, TextSpan{620, 900});
  EXPECT_EQ(passage.start, 620u);
  EXPECT_EQ(passage.text.substr(0, 30), "Small talk sentence number 30.");
  EXPECT_TRUE(passage.terms.empty());
  // Without a window either: the start of the document.
  EXPECT_EQ(cut_passage(text, {}, std::nullopt).start, 0u);
}

TEST(Passage, HitsInTheWindowWinTiesAndALongSentenceIsCutAroundItsHit) {
  const std::string text = "Paris trip. Notes on Paris hotels. Paris again here.";
  // "Paris" at 0, 21 and 35; each sentence has one distinct hit, the window holds the second.
  const Passage tie = cut_passage(text, std::vector<TextSpan>{{0, 5}, {21, 26}, {35, 40}},
                                  TextSpan{12, 34});
  EXPECT_LE(tie.start, 12u);
  EXPECT_GE(tie.end, 34u);

  std::string words;
  for (int i = 0; i < 200; ++i) words += "word ";
  const std::string long_text = words + "NEEDLE " + words;  // one sentence of 2,007 code points
  const Passage cut = cut_passage(long_text, std::vector<TextSpan>{{1000, 1006}}, std::nullopt);
  EXPECT_LE(cut.end - cut.start, PASSAGE_MAX_CODE_POINTS);
  EXPECT_LT(cut.start, 1000u);
  EXPECT_GT(cut.end, 1006u);
  EXPECT_EQ(cut.terms, (Terms{"NEEDLE"}));
  EXPECT_EQ(cut.text.front(), 'w');  // cut at white space, on a whole word
  EXPECT_EQ(cut.text.back(), 'd');
}

}  // namespace
}  // namespace ostrivane::search
