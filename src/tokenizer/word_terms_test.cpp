/*
 * Checks how text becomes index terms and how a search query becomes terms and phrases. Tables
 * pair an input with its expected result, and each loop uses EXPECT with the input attached, so
 * one failing row does not hide the rest. For terms, described() flattens spelling and offsets
 * into one string, so a single comparison covers both as well as the order.
 */
#include "tokenizer/word_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrivane {
namespace {

// Each term as "text@begin-end".
std::vector<std::string> described(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& term : word_terms(text)) {
    // Offsets count code points: "Édith" is 0-5 although it takes six bytes.
    out.push_back(term.text + "@" + std::to_string(term.begin) + "-" + std::to_string(term.end));
  }
  return out;
}

// "ß" stays, as simple folding maps one character to one. "_" joins only inside a word, so "_x"
// gives "x" starting at 28 - 1 = 27. In "x-1" the hyphen lacks a digit before it and splits.
TEST(WordTermsTest, SplitsFoldsAndPlacesTerms) {
  const struct {
    std::string text;
    std::vector<std::string> terms;
  } cases[] = {
      {"", {}},
      {"Hello, World!", {"hello@0-5", "world@7-12"}},
      {"Édith Piaf à Paris", {"edith@0-5", "piaf@6-10", "a@11-12", "paris@13-18"}},
      {"STRASSE Straße", {"strasse@0-7", "straße@8-14"}},
      // A combining acute (U+0301) written apart is dropped with its letter.
      {"cafe\u0301 bar", {"cafe@0-5", "bar@6-9"}},
      {"ERR_CONNECTION_REFUSED at _x", {"err_connection_refused@0-22", "at@23-25", "x@27-28"}},
      {"v1.2.3 3,5 192.168.0.1 2024-04-18", {"v1.2.3@0-6", "3,5@7-10", "192.168.0.1@11-22",
                                              "2024-04-18@23-33"}},
      {"node.js well-known e.g. 3. x-1", {"node@0-4", "js@5-7", "well@8-12", "known@13-18",
                                          "e@19-20", "g@21-22", "3@24-25", "x@27-28", "1@29-30"}},
      {"Carla's BX950MI", {"carla@0-5", "s@6-7", "bx950mi@8-15"}},
      {"東京都に行く", {"東京@0-2", "京都@1-3", "都に@2-4", "に行@3-5", "行く@4-6"}},
      {"ミナトテック", {"ミナ@0-2", "ナト@1-3", "トテ@2-4", "テッ@3-5", "ック@4-6"}},
      {"Pythonで書く 猫", {"python@0-6", "で書@6-8", "書く@7-9", "猫@10-11"}},
      {"ＡＢＣ１２３ ﬁne", {"abc123@0-6", "fine@7-10"}},
      {"jaką pensję", {"jaka@0-4", "pensje@5-11"}},
      // A byte that is not UTF-8 separates words and counts as one code point.
      {"ab\xff" "cd", {"ab@0-2", "cd@3-5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(described(c.text), c.terms) << c.text;
}

TEST(WordTermsTest, KeepsALongTokenToItsFirstCodePoints) {
  const std::string token(200, 'Q');
  const auto terms = word_terms(token + " end");
  // Must be an ASSERT: the lines below index both terms.
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].text, std::string(64, 'q'));
  // Only the text is cut at 64; the end offset still advances over the whole token.
  EXPECT_EQ(terms[0].end, 200u);
  EXPECT_EQ(terms[1].text, "end");
}

// Terms are looked up already folded, hence "nao" without its tilde.
TEST(WordTermsTest, StopWordsOfEachLanguage) {
  for (const char* word : {"the", "in", "de", "und", "les", "nao", "sie", "ze"}) {
    EXPECT_TRUE(is_stop_word(word)) << word;
  }
  for (const char* word : {"lisbon", "error", "python", "near", "title"}) {
    EXPECT_FALSE(is_stop_word(word)) << word;
  }
}

// A phrase keeps "out" and "of", which the term list drops. With three quote marks the last is
// unpaired, so "dog" is a plain term. "NEAR" is searched as a word, while "OR" vanishes only
// because "or" is a stop word.
TEST(WordTermsTest, QueryTextIsNeverSyntax) {
  using Phrases = std::vector<std::vector<std::string>>;
  const struct {
    std::string query;
    std::vector<std::string> terms;
    Phrases phrases;
  } cases[] = {
      {"the in", {}, {}},
      {"Lisbon lisbon LISBON trip", {"lisbon", "trip"}, {}},
      {"\"out of memory\" error", {"memory", "error"}, {{"out", "of", "memory"}}},
      {"\u201cmont saint\u201d michel", {"mont", "saint", "michel"}, {{"mont", "saint"}}},
      {"\"unbalanced quote", {"unbalanced", "quote"}, {}},
      {"a \"big cat\" \"dog", {"big", "cat", "dog"}, {{"big", "cat"}}},
      {"\"single\" word", {"single", "word"}, {}},
      {"title:foo* NEAR(bar) -baz OR", {"title", "foo", "near", "bar", "baz"}, {}},
      {"\"\" * - ( ) :", {}, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_keyword_query(c.query);
    EXPECT_EQ(parsed.terms, c.terms) << c.query;
    EXPECT_EQ(parsed.phrases, c.phrases) << c.query;
  }
}

}  // namespace
}  // namespace ostrivane
