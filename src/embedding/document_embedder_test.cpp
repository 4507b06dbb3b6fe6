#include "embedding/document_embedder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/model.h"

namespace ostrivane {
namespace {

// `count` words of one piece each: the digits of a fixed pseudo-random sequence.
std::vector<std::string> digit_words(std::size_t count) {
  std::vector<std::string> words;
  unsigned state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    // Unsigned overflow wraps by definition, so the sequence repeats on each run; the digit comes
    // from bits 16 and up because the low bits of such a generator have short cycles.
    state = state * 1103515245u + 12345u;
    words.push_back(std::to_string((state >> 16) % 10));
  }
  return words;
}

// A window embedded in a batch goes through matrix products of another shape than the same text
// alone, and a BLAS may block those differently (OpenBLAS does on some processors), so the two
// agree to float rounding, not always to the bit.
auto equals_to_rounding(const std::vector<float>& expected) {
  return ::testing::Pointwise(::testing::FloatNear(1e-6f), expected);
}

// Joins words [begin, end) with single spaces; an empty range gives an empty string.
std::string join(const std::vector<std::string>& words, std::size_t begin, std::size_t end) {
  std::string text;
  for (std::size_t i = begin; i < end; ++i) text += (i > begin ? " " : "") + words[i];
  return text;
}

class DocumentEmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = testing::shared_model();
    embedder_ = new DocumentEmbedder(model_);
  }
  static void TearDownTestSuite() {
    delete embedder_;
    model_.reset();
  }
  static std::shared_ptr<const EmbeddingModel> model_;
  static DocumentEmbedder* embedder_;
};

std::shared_ptr<const EmbeddingModel> DocumentEmbedderTest::model_;
DocumentEmbedder* DocumentEmbedderTest::embedder_ = nullptr;

TEST_F(DocumentEmbedderTest, EachRowIsTheEmbeddingOfItsWindowsText) {
  // 700 one-piece words, word 59 a full stop (a sentence starts at 60), make windows
  // [0,254), then [0,160) [60,220) [140,300) ... [460,620) [540,700).
  std::vector<std::string> words = digit_words(700);
  words[59].assign(1, '.');
  const std::string text = join(words, 0, words.size());
  const std::vector<float> rows = embedder_->embed_document(text);
  const std::size_t d = model_->dimension();
  const PieceRange windows[] = {{0, 254},   {0, 160},   {60, 220},  {140, 300}, {220, 380},
                                {300, 460}, {380, 540}, {460, 620}, {540, 700}};
  ASSERT_EQ(rows.size(), std::size(windows) * d);
  for (std::size_t w = 0; w < std::size(windows); ++w) {
    SCOPED_TRACE(w);
    const std::vector<float> expected =
        model_->embed(join(words, windows[w].begin, windows[w].end));
    EXPECT_THAT(std::vector<float>(rows.begin() + w * d, rows.begin() + (w + 1) * d),
                equals_to_rounding(expected));
  }
  // The first window is the text's single embedding of today.
  EXPECT_THAT(std::vector<float>(rows.begin(), rows.begin() + d),
              equals_to_rounding(model_->embed(text)));
}

TEST_F(DocumentEmbedderTest, ShortTextsAndQueriesAreOneEmbedding) {
  // Even the empty text must give one row, and text that spells special tokens must come out alike
  // from the document, query and model calls.
  for (const std::string text : {"", "where did the cat sit?", "[SEP] [CLS]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(embedder_->embed_document(text), model_->embed(text));
    EXPECT_EQ(embedder_->embed_query(text), model_->embed(text));
  }
}

TEST_F(DocumentEmbedderTest, WindowsLieAtTheCodePointsOfTheirFirstAndLastPieces) {
  // The windows of EachRowIsTheEmbeddingOfItsWindowsText, over words of one
  // piece and one code point each, a space apart: piece i lies at [2i, 2i + 1).
  // Word 0 is "é" and word 1 an emoji, of two and four bytes.
  std::vector<std::string> words = digit_words(700);
  // Spans count code points, so these two words must not move the later ones; counting bytes would
  // shift them by 1 + 3 = 4.
  words[0] = "\u00e9";
  words[1] = "\U0001F600";
  words[59].assign(1, '.');
  const std::vector<PieceSpan> spans = embedder_->window_spans(join(words, 0, words.size()));
  // Window [b, e) lies at [2b, 2e - 1), as its last piece ends one code point after 2(e - 1): [60,
  // 220) gives [120, 439).
  const std::vector<PieceSpan> expected = {{0, 507},     {0, 319},     {120, 439},
                                           {280, 599},   {440, 759},   {600, 919},
                                           {760, 1079},  {920, 1239},  {1080, 1399}};
  EXPECT_EQ(spans, expected);
  // Without pieces the one window is the empty span at 0. In the last text two spaces come first
  // and nine code points follow, hence [2, 11) with the newline left out.
  const struct {
    const char* text;
    std::vector<PieceSpan> spans;
  } short_texts[] = {
      {"", {{0, 0}}},
      {" \n", {{0, 0}}},
      {"  Hi th\u00e9re.\n", {{2, 11}}},
  };
  for (const auto& c : short_texts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(embedder_->window_spans(c.text), c.spans);
  }
}

TEST_F(DocumentEmbedderTest, ATitleIsOneMoreRowAfterTheDocuments) {
  const std::string text = join(digit_words(300), 0, 300);
  std::vector<float> expected = embedder_->embed_document(text);
  const std::vector<float> title = model_->embed("Digits in a row");
  expected.insert(expected.end(), title.begin(), title.end());
  EXPECT_EQ(embedder_->embed_document(text, "Digits in a row"), expected);
  // An empty title adds no row, rather than the embedding of an empty text.
  EXPECT_EQ(embedder_->embed_document(text, ""), embedder_->embed_document(text));
}

TEST_F(DocumentEmbedderTest, ConcurrentDocumentsAndQueriesGiveTheSerialResults) {
  // Long enough for several batches, so queries compete with document work for turns.
  const std::vector<std::string> words = digit_words(1'000);
  const std::string long_text = join(words, 0, words.size());
  const std::vector<float> document = embedder_->embed_document(long_text);
  const std::vector<float> query = model_->embed("a short question");
  std::vector<std::jthread> threads;
  std::vector<std::vector<float>> documents(2), queries(6);
  for (auto& out : documents) {
    // `out` refers to an element of `documents`, not to a loop copy, so the thread may still write
    // to it after the iteration ends; the vector is never resized meanwhile.
    threads.emplace_back([&] { out = embedder_->embed_document(long_text); });
  }
  for (auto& out : queries) {
    threads.emplace_back([&] { out = embedder_->embed_query("a short question"); });
  }
  // Destroying the jthreads joins them, so all results are written before they are compared.
  threads.clear();
  for (const auto& out : documents) EXPECT_EQ(out, document);
  for (const auto& out : queries) EXPECT_EQ(out, query);
}

}  // namespace
}  // namespace ostrivane
