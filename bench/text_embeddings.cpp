#include "text_embeddings.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/model.h"

namespace ostrivane::bench {

std::vector<float> embed_texts(const std::vector<std::string>& texts, unsigned threads) {
  const auto& model = testing::shared_model();
  const std::size_t dimension = model->dimension();
  std::vector<float> out(texts.size() * dimension);
  std::atomic<std::size_t> next = 0;
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < texts.size(); i = next++) {
        const auto embedding = model->embed(texts[i]);
        std::copy(embedding.begin(), embedding.end(), out.begin() + static_cast<std::ptrdiff_t>(i * dimension));
      }
    });
  }
  workers.clear();
  return out;
}

}  // namespace ostrivane::bench
