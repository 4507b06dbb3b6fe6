// The reduced-precision embedding path finds what fp32 finds: on the retrieval evaluation set
// (bench/retrieval, written out by its run.py --write-set), every query ranks the same
// conversation first whichever path embeds the conversations' windows and the query.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedding/document_embedder.h"
#include "embedding/embedding_model.h"
#include "support/model.h"

namespace ostrivane {
namespace {

// Per query, the index of the conversation with the window nearest to it: the service's ranking
// (smallest cosine distance over a conversation's windows, the earlier conversation on a tie).
std::vector<std::size_t> first_ranked(const DocumentEmbedder& embedder,
                                      const std::vector<std::string>& conversations,
                                      const std::vector<std::string>& queries) {
  const std::size_t d = embedder.dimension();
  std::vector<std::vector<float>> windows;
  for (const std::string& text : conversations) windows.push_back(embedder.embed_document(text));
  std::vector<std::size_t> first;
  for (const std::string& query : queries) {
    const std::vector<float> q = embedder.embed_query(query);
    std::size_t best = 0;
    double best_distance = 3.0;
    for (std::size_t c = 0; c < windows.size(); ++c) {
      for (std::size_t w = 0; w < windows[c].size(); w += d) {
        double dot = 0.0;
        for (std::size_t i = 0; i < d; ++i) dot += static_cast<double>(windows[c][w + i]) * q[i];
        if (1.0 - dot < best_distance) {
          best_distance = 1.0 - dot;
          best = c;
        }
      }
    }
    first.push_back(best);
  }
  return first;
}

TEST(RetrievalGuard, EveryQueryRanksTheSameConversationFirstOnEveryPath) {
  const char* set_file = std::getenv("OSTRIVANE_RETRIEVAL_SET");
  ASSERT_NE(set_file, nullptr) << "OSTRIVANE_RETRIEVAL_SET names the file run.py --write-set made";
  std::ifstream in(set_file);
  ASSERT_TRUE(in) << set_file;
  const nlohmann::json set = nlohmann::json::parse(in);
  const auto queries = set.at("queries").get<std::vector<std::string>>();

  const std::shared_ptr<const EmbeddingModel>& fastest = testing::shared_model();
  const auto fp32 =
      std::make_shared<const EmbeddingModel>(testing::model_directory(), Precision::FP32);
  std::cout << "retrieval guard: " << fastest->kernel_name() << " against "
            << fp32->kernel_name() << "\n";
  const DocumentEmbedder reduced(fastest);
  const DocumentEmbedder reference(fp32);

  for (const auto& [placement, texts] : set.at("placements").items()) {
    const auto conversations = texts.get<std::vector<std::string>>();
    ASSERT_EQ(conversations.size(), queries.size()) << placement;
    const std::vector<std::size_t> expected = first_ranked(reference, conversations, queries);
    const std::vector<std::size_t> actual = first_ranked(reduced, conversations, queries);
    std::size_t own = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(actual[i], expected[i]) << placement << ": " << queries[i];
      own += expected[i] == i;
    }
    std::cout << placement << ": " << own << " of " << queries.size()
              << " queries find their own conversation first with fp32\n";
  }
}

}  // namespace
}  // namespace ostrivane
