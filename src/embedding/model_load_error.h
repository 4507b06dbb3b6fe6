// The one failure of loading the embedding model's files.

#ifndef OSTRIVANE_EMBEDDING_MODEL_LOAD_ERROR_H_
#define OSTRIVANE_EMBEDDING_MODEL_LOAD_ERROR_H_

#include <stdexcept>

namespace ostrivane {

// Thrown when the model files are missing, truncated or inconsistent; what() names the file.
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_MODEL_LOAD_ERROR_H_
