#ifndef OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_
#define OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/bert_weights.h"
#include "embedding/model_load_error.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// The all-MiniLM-L6-v2 sentence-embedding model: BERT's uncased WordPiece
// tokeniser, a BERT encoder, mean pooling and L2 normalisation.
//
// embed() runs its matrix products through OpenBLAS, whose thread count is
// the process's policy, not the model's: a program that embeds on several
// threads at once calls openblas_set_num_threads(1) at start-up, so that each
// call runs on its calling thread and concurrent callers use the cores
// without oversubscribing them.
//
// Immutable after construction and not copyable; holds about 90 MB of
// weights.
class EmbeddingModel {
 public:
  // Texts are cut to this many pieces, [CLS] and [SEP] included.
  static constexpr std::size_t MAX_PIECES = 256;

  // Loads config.json, vocab.txt and model.safetensors from `dir`, whose
  // last component is the model's name. Throws
  // ModelLoadError naming the file (and the tensor) when one is missing,
  // truncated, or does not agree with config.json.
  explicit EmbeddingModel(const std::filesystem::path& dir);

  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  // The model's name, the name of the directory it was loaded from
  // ("all-MiniLM-L6-v2"). Stores keep it with the vectors the model made.
  const std::string& name() const { return name_; }

  // Number of dimensions of every embedding (384 for this model).
  std::size_t dimension() const;

  // Embeds UTF-8 text (any bytes accepted; invalid UTF-8 must not crash): the L2-normalised mean of the
  // last hidden states over the text's pieces, [CLS] and [SEP] included, truncated to 256 pieces.
  // Thread-safe: any number of threads may call it at once.
  // Takes about 6 GFLOP for a text of 256 pieces, roughly linear in the
  // number of pieces below that.
  std::vector<float> embed(std::string_view text) const;

  // Every word piece of `text`, without [CLS] and [SEP] and without the cut
  // at 256: embed(text) reads only the first MAX_PIECES - 2 of them. Linear
  // in the length of the text. Thread-safe.
  std::vector<TokenId> pieces(std::string_view text) const;

  // Embeds [CLS], `pieces`, [SEP] as embed() does a text, so that
  // embed(text) equals embed_pieces() of the first MAX_PIECES - 2 pieces of
  // pieces(text), bit for bit. Throws std::invalid_argument when there are
  // more than MAX_PIECES - 2 pieces or one is not in the vocabulary.
  // Thread-safe.
  std::vector<float> embed_pieces(std::span<const TokenId> pieces) const;

 private:
  EmbeddingModel(const std::filesystem::path& dir, const BertConfig& config);

  std::string name_;
  WordPieceTokenizer tokenizer_;
  BertWeights weights_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_
