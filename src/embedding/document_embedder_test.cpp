#include "embedding/document_embedder.h"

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
    state = state * 1103515245u + 12345u;
    words.push_back(std::to_string((state >> 16) % 10));
  }
  return words;
}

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
    EXPECT_EQ(std::vector<float>(rows.begin() + w * d, rows.begin() + (w + 1) * d), expected);
  }
  // The first window is the text's single embedding of today.
  EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + d), model_->embed(text));
}

TEST_F(DocumentEmbedderTest, ShortTextsAndQueriesAreOneEmbedding) {
  for (const std::string text : {"", "where did the cat sit?", "[SEP] [CLS]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(embedder_->embed_document(text), model_->embed(text));
    EXPECT_EQ(embedder_->embed_query(text), model_->embed(text));
  }
}

TEST_F(DocumentEmbedderTest, ConcurrentDocumentsAndQueriesGiveTheSerialResults) {
  const std::vector<std::string> words = digit_words(1'000);
  const std::string long_text = join(words, 0, words.size());
  const std::vector<float> document = embedder_->embed_document(long_text);
  const std::vector<float> query = model_->embed("a short question");
  std::vector<std::jthread> threads;
  std::vector<std::vector<float>> documents(2), queries(6);
  for (auto& out : documents) {
    threads.emplace_back([&] { out = embedder_->embed_document(long_text); });
  }
  for (auto& out : queries) {
    threads.emplace_back([&] { out = embedder_->embed_query("a short question"); });
  }
  threads.clear();
  for (const auto& out : documents) EXPECT_EQ(out, document);
  for (const auto& out : queries) EXPECT_EQ(out, query);
}

}  // namespace
}  // namespace ostrivane
