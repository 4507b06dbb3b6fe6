#ifndef OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_
#define OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "embedding/bert_weights.h"
#include "embedding/model_load_error.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// The all-MiniLM-L6-v2 sentence-embedding model: BERT's uncased WordPiece
// tokeniser, a BERT encoder, mean pooling and L2 normalisation.
//
// Loading sets OpenBLAS to one thread for the whole process: each embed()
// call then runs its matrix products on the calling thread, so concurrent
// callers use the cores without oversubscribing them.
//
// Immutable after construction and not copyable; holds about 90 MB of
// weights.
class EmbeddingModel {
 public:
  // Texts are cut to this many pieces, [CLS] and [SEP] included.
  static constexpr std::size_t MAX_PIECES = 256;

  // Loads config.json, vocab.txt and model.safetensors from `dir`. Throws
  // ModelLoadError naming the file (and the tensor) when one is missing,
  // truncated, or does not agree with config.json.
  explicit EmbeddingModel(const std::filesystem::path& dir);

  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  // Number of dimensions of every embedding (384 for this model).
  std::size_t dimension() const;

  // Embeds UTF-8 text (any bytes accepted; invalid UTF-8 must not crash): the L2-normalised mean of the
  // last hidden states over the text's pieces, [CLS] and [SEP] included, truncated to 256 pieces.
  // Thread-safe: any number of threads may call it at once.
  // Takes about 6 GFLOP for a text of 256 pieces, roughly linear in the
  // number of pieces below that.
  std::vector<float> embed(std::string_view text) const;

 private:
  EmbeddingModel(const std::filesystem::path& dir, const BertConfig& config);

  WordPieceTokenizer tokenizer_;
  BertWeights weights_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_
