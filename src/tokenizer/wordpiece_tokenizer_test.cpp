#include "tokenizer/wordpiece_tokenizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/model.h"
#include "support/reference_cases.h"

namespace ostrivane {
namespace {

const std::filesystem::path VOCABULARY = testing::model_directory() / "vocab.txt";

class WordPieceTokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vocabulary_ = new std::vector<std::string>(read_vocabulary(VOCABULARY));
    tokenizer_ = new WordPieceTokenizer(*vocabulary_, 256);
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete vocabulary_;
  }

  // The text's pieces between [CLS] and [SEP], joined by spaces.
  static std::string pieces(std::string_view text) {
    const std::vector<TokenId> ids = tokenizer_->encode(text);
    EXPECT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.front(), tokenizer_->cls_id());
    EXPECT_EQ(ids.back(), tokenizer_->sep_id());
    std::string joined;
    for (std::size_t i = 1; i + 1 < ids.size(); ++i) {
      if (!joined.empty()) joined += ' ';
      joined += vocabulary_->at(static_cast<std::size_t>(ids[i]));
    }
    return joined;
  }

  static std::vector<std::string>* vocabulary_;
  static WordPieceTokenizer* tokenizer_;
};

std::vector<std::string>* WordPieceTokenizerTest::vocabulary_ = nullptr;
WordPieceTokenizer* WordPieceTokenizerTest::tokenizer_ = nullptr;

TEST_F(WordPieceTokenizerTest, MatchesTheReferenceTokeniserIds) {
  const std::vector<ReferenceCase> cases = read_reference_cases(OSTRIVANE_FIXTURE);
  ASSERT_GE(cases.size(), 30u);
  for (const ReferenceCase& reference : cases) {
    SCOPED_TRACE(reference.name);
    EXPECT_EQ(tokenizer_->encode(reference.text), reference.ids);
  }
}

TEST_F(WordPieceTokenizerTest, SplitsTextLikeBert) {
  struct Case {
    std::string text;
    std::string pieces;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\u3000 ", ""},
      {"Cr\u00e8me Br\u00fbl\u00e9e", "cr ##eme br ##ule ##e"},
      {"\u00c5NGSTR\u00d6M na\u00efve", "ang ##strom naive"},
      {"e\u0301", "e"},
      {"\u0130stanbul", "istanbul"},
      // Each character is lower-cased alone: no final sigma.
      {"\u039f\u0394\u039f\u03a3", "\u03bf ##\u03b4 ##\u03bf ##\u03c3"},
      {"\u4e2d\u6587abc\u5b57", "\u4e2d \u6587 abc [UNK]"},
      {"don't stop!!", "don ' t stop ! !"},
      // U+037E decomposes to ';', which is punctuation.
      {"x\u037ey", "x ; y"},
      {"unaffable", "una ##ffa ##ble"},
      {"hello\u2603world", "[UNK]"},
      {"\U0001f600smile", "[UNK]"},
      // Control and format characters vanish without splitting the word.
      {std::string("ab\0c\x01" "d", 6), "abc ##d"},
      {"ab\x0b" "cd", "abc ##d"},
      {"a\u200bb", "ab"},
      {"ab\u2028cd", "ab cd"},
      {"tab\tsplit\nlines\r\nend", "tab split lines end"},
      {"x[SEP]y [MASK] [sep]", "x [SEP] y [MASK] [ sep ]"},
      // The reference's character tables: private use is dropped, unassigned
      // U+0378 and U+061D (punctuation only since Unicode 14) are letters, and
      // CJK Extension E counts from U+2B920.
      {"a\ue000b", "ab"},
      {"a\u0378b", "[UNK]"},
      {"a\u061db", "[UNK]"},
      {"a\U0002B820b", "[UNK]"},
      {"a\U0002B920b", "a [UNK] b"},
      {std::string(100, 'a'),
       "aaa" + [] {
         std::string rest;
         for (int i = 0; i < 48; ++i) rest += " ##aa";
         return rest + " ##a";
       }()},
      {std::string(101, 'a'), "[UNK]"},
      // The 100-character limit counts characters after accents are stripped.
      {[] {
         std::string text;
         for (int i = 0; i < 100; ++i) text += "e\u0301";
         return text;
       }(),
       [] {
         std::string expected = "ee";
         for (int i = 0; i < 49; ++i) expected += " ##ee";
         return expected;
       }()},
      {[] {
         std::string text;
         for (int i = 0; i < 101; ++i) text += "\u00e9";
         return text + " ok";
       }(),
       "[UNK] ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(c.text), c.pieces);
  }
}

TEST_F(WordPieceTokenizerTest, DropsMalformedUtf8WithoutJoiningOrSplittingWords) {
  struct Case {
    std::string bytes;
    std::string pieces;
  };
  const Case cases[] = {
      {"ab\xff" "cd", "abc ##d"},
      {"ab\xc0\xaf" "cd", "abc ##d"},          // an over-long '/' is not a '/'
      {"ab\xed\xa0\x80" "cd", "abc ##d"},      // an encoded surrogate
      {"ab\xe2\x82" " cd", "ab cd"},           // a cut sequence does not swallow the space
      {"ab\xe2\x82" "cd", "abc ##d"},
      {"\xc3(ok)", "( ok )"},                  // a lone lead byte does not swallow '('
      {"end\xf0\x9f\x98", "end"},
      {"\x80\x80\x80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    EXPECT_EQ(pieces(c.bytes), c.pieces);
  }
}

TEST_F(WordPieceTokenizerTest, LocatesEachPieceInCodePointsOfTheText) {
  // Each piece as "text@begin-end", counted by hand in code points.
  const struct {
    const char* name;
    std::string text;
    std::string located;
  } cases[] = {
      {"accents and case", "Héllo, World!", "hello@0-5 ,@5-6 world@7-12 !@12-13"},
      // A stripped accent written apart is no character of the piece.
      {"a combining accent apart", "cafe\u0301 naïve", "cafe@0-4 naive@6-11"},
      {"pieces of one word", "tokenization", "token@0-5 ##ization@5-12"},
      {"CJK ideographs, two not in the vocabulary", "我爱东京", "我@0-1 [UNK]@1-2 [UNK]@2-3 京@3-4"},
      {"an emoji above U+FFFF", "a😀b c 😀", "[UNK]@0-3 c@4-5 [UNK]@6-7"},
      {"a word too long", std::string(101, 'x') + " y", "[UNK]@0-101 y@102-103"},
      {"markers", "a[SEP]b [UNK]", "a@0-1 [SEP]@1-6 b@6-7 [UNK]@8-13"},
      {"a dropped character inside a word", "c\u200Bat", "cat@0-4"},
      {"ill-formed UTF-8", "c\xFF" "at \xE2\x82 dog", "cat@0-4 dog@7-10"},
      {"nothing but space", " \t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocatedPieces located = tokenizer_->located_pieces(c.text);
    EXPECT_EQ(located.ids, tokenizer_->pieces(c.text));
    ASSERT_EQ(located.spans.size(), located.ids.size());
    std::string joined;
    for (std::size_t i = 0; i < located.ids.size(); ++i) {
      if (!joined.empty()) joined += ' ';
      joined += vocabulary_->at(static_cast<std::size_t>(located.ids[i])) + "@" +
                std::to_string(located.spans[i].begin) + "-" +
                std::to_string(located.spans[i].end);
    }
    EXPECT_EQ(joined, c.located);
  }
}

TEST_F(WordPieceTokenizerTest, CutsLongTextsTo256Pieces) {
  const TokenId hello = tokenizer_->encode("hello")[1];
  std::string text;
  for (int i = 0; i < 200'000; ++i) text += "hello ";
  const std::vector<TokenId> ids = tokenizer_->encode(text);
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), tokenizer_->cls_id());
  EXPECT_EQ(ids.back(), tokenizer_->sep_id());
  for (std::size_t i = 1; i + 1 < ids.size(); ++i) ASSERT_EQ(ids[i], hello) << i;

  // One enormous word is a single [UNK].
  EXPECT_EQ(pieces(std::string(5'000'000, 'x')), "[UNK]");
}

// Runs that a client can send without a single space. A pass that is
// quadratic in a run's length (as sorting a run of combining marks by
// insertion is) would take hours over these; ctest's timeout for this
// program, minutes above what a linear pass needs even under sanitizers,
// ends it.
TEST_F(WordPieceTokenizerTest, LongRunsOfAnyKindTakeLinearWork) {
  const auto repeat = [](std::string_view unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string pieces;
  };
  const Case cases[] = {
      // Accents of classes 230 and 220 in turn: canonical ordering moves every second one.
      {"stripped marks", "a" + repeat("\u0301\u0316", 1'000'000) + " b", "a b"},
      // Musical symbol marks (spacing, classes 226 and 216) stay in the word.
      {"kept marks", "a" + repeat("\U0001D16D\U0001D165", 500'000) + " b", "[UNK] b"},
      // A starter whose decomposition is two marks: no boundary between any two of them.
      {"decomposing to marks", "a" + repeat("\u0f73", 1'000'000) + " b", "a b"},
      {"marks after a space", " " + repeat("\u0316\u0301", 1'000'000) + "b", "b"},
      {"Devanagari", repeat("\u0928\u092e\u0938\u094d\u0924\u0947", 200'000) + " b", "[UNK] b"},
      {"Thai", repeat("\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", 200'000) + " b", "[UNK] b"},
      {"Hangul syllables", repeat("\uac00\ud7a3", 500'000) + " b", "[UNK] b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pieces(c.text), c.pieces);
  }
}

TEST_F(WordPieceTokenizerTest, PiecesAreTheWholeTextWhoseOpeningEncodeKeeps) {
  // 253 words of one piece, then a word of three pieces that the cut at 254 splits.
  const TokenId hello = tokenizer_->encode("hello")[1];
  const std::vector<TokenId> unaffable = tokenizer_->pieces("unaffable");
  ASSERT_EQ(unaffable.size(), 3u);
  std::string text;
  for (int i = 0; i < 253; ++i) text += "hello ";
  text += "unaffable";
  for (int i = 0; i < 5'000; ++i) text += " hello";

  const std::vector<TokenId> all = tokenizer_->pieces(text);
  ASSERT_EQ(all.size(), 253u + 3u + 5'000u);
  EXPECT_EQ(std::vector<TokenId>(all.begin() + 253, all.begin() + 256), unaffable);
  EXPECT_EQ(std::count(all.begin(), all.end(), hello), 5'253);

  std::vector<TokenId> opening{tokenizer_->cls_id()};
  opening.insert(opening.end(), all.begin(), all.begin() + 254);
  opening.push_back(tokenizer_->sep_id());
  EXPECT_EQ(tokenizer_->encode(text), opening);
  EXPECT_TRUE(tokenizer_->pieces("").empty());
}

TEST_F(WordPieceTokenizerTest, HonoursASmallerPieceLimit) {
  const WordPieceTokenizer tokenizer(*vocabulary_, 4);
  const std::vector<TokenId> ids = tokenizer.encode("unaffable words");
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids, (std::vector<TokenId>{tokenizer.cls_id(), tokenizer_->encode("una")[1],
                                       tokenizer_->encode("unaffable")[2], tokenizer.sep_id()}));
  EXPECT_EQ(WordPieceTokenizer(*vocabulary_, 2).encode("hello").size(), 2u);
  EXPECT_THROW(WordPieceTokenizer(*vocabulary_, 1), std::invalid_argument);
}

class VocabularyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrivane_vocab_test_" + std::to_string(::getpid()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& contents) {
    const std::filesystem::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  std::filesystem::path dir_;
};

TEST_F(VocabularyFileTest, ReadsOnePiecePerLineIgnoringCarriageReturns) {
  const auto vocabulary = read_vocabulary(write("vocab.txt", "[UNK]\r\n[CLS]\r\n[SEP]\nhello\n##s\n"));
  EXPECT_EQ(vocabulary, (std::vector<std::string>{"[UNK]", "[CLS]", "[SEP]", "hello", "##s"}));
  const WordPieceTokenizer tokenizer(vocabulary, 16);
  EXPECT_EQ(tokenizer.encode("Hellos HELLO bye"), (std::vector<TokenId>{1, 3, 4, 3, 0, 2}));
}

// Marks that survive accent stripping keep NFD's canonical order (by
// combining class, stably, within each run between two starters); the ids
// are those of the reference tokeniser over the same vocabulary.
TEST_F(VocabularyFileTest, KeptMarksTakeTheirCanonicalOrder) {
  const WordPieceTokenizer tokenizer(
      read_vocabulary(write("vocab.txt", "[UNK]\n[CLS]\n[SEP]\nx\U0001D165\U0001D16D\n")), 16);
  struct Case {
    std::string text;
    std::vector<TokenId> ids;
  };
  const Case cases[] = {
      {"X\U0001D165\U0001D16D", {1, 3, 2}},
      {"X\U0001D16D\U0001D165", {1, 3, 2}},              // classes 226, 216: swapped
      {"X\U0001D16D\u0300\u0316\U0001D165", {1, 3, 2}},  // stripped accents in between
      {"X\U0001D16D\u0f73\U0001D165", {1, 3, 2}},        // U+0F73 decomposes to two marks
      {"X\U0001D16D\u0941\U0001D165", {1, 0, 2}},        // U+0941, stripped, is a starter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenizer.encode(c.text), c.ids);
  }
}

TEST_F(VocabularyFileTest, MissingFileOrMarkerIsAnError) {
  try {
    read_vocabulary(dir_ / "absent.txt");
    FAIL() << "no error";
  } catch (const VocabularyError& e) {
    EXPECT_NE(std::string(e.what()).find("absent.txt"), std::string::npos) << e.what();
  }
  const auto vocabulary = read_vocabulary(write("vocab.txt", "[UNK]\n[CLS]\nhello\n"));
  try {
    WordPieceTokenizer(vocabulary, 16);
    FAIL() << "no error";
  } catch (const VocabularyError& e) {
    EXPECT_NE(std::string(e.what()).find("[SEP]"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ostrivane
