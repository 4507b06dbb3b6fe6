// The embedding model of the tests and its Embedder, loaded once per test program.

#ifndef OSTRIVANE_SUPPORT_MODEL_H_
#define OSTRIVANE_SUPPORT_MODEL_H_

#include <filesystem>
#include <memory>

#include "embedding/document_embedder.h"
#include "embedding/embedding_model.h"

namespace ostrivane::testing {

// The directory of all-MiniLM-L6-v2 in the source tree's models/.
std::filesystem::path model_directory();

// The model from model_directory(), loaded on the first call and shared by every later one.
// Thread-safe. Throws ModelLoadError when it cannot be loaded.
const std::shared_ptr<const EmbeddingModel>& shared_model();

// The DocumentEmbedder of shared_model(), made on the first call and shared by every later one,
// so that the stores of one test program share the cores as the service's one store does.
// Thread-safe. Throws ModelLoadError when the model cannot be loaded.
const std::shared_ptr<const DocumentEmbedder>& shared_embedder();

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_MODEL_H_
