#include "support/model.h"

namespace ostrivane::testing {

std::filesystem::path model_directory() { return OSTRIVANE_MODEL_DIR; }

const std::shared_ptr<const EmbeddingModel>& shared_model() {
  static const auto model = std::make_shared<const EmbeddingModel>(model_directory());
  return model;
}

const std::shared_ptr<const DocumentEmbedder>& shared_embedder() {
  static const auto embedder = std::make_shared<const DocumentEmbedder>(shared_model());
  return embedder;
}

}  // namespace ostrivane::testing
