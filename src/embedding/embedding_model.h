// EmbeddingModel: the all-MiniLM-L6-v2 sentence-embedding model loaded from its folder, and the
// arithmetic it runs on.

#ifndef OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_
#define OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/bert_encoder.h"
#include "embedding/model_load_error.h"
#include "embedding/precision.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// The all-MiniLM-L6-v2 sentence-embedding model: BERT's uncased WordPiece
// tokeniser, a BERT encoder, mean pooling and L2 normalisation.
//
// The fp32 path runs its matrix products through OpenBLAS, whose thread count
// is the process's policy, not the model's: a program that embeds on several
// threads at once calls openblas_set_num_threads(1) at start-up, so that each
// call runs on its calling thread (and on the threads it is asked to start)
// and concurrent callers use the cores without oversubscribing them.
//
// Immutable after construction and not copyable. Holds about 90 MB of
// weights in fp32, about 34 MB in bf16; loading converts the weights tensor
// by tensor and never holds a second full copy.
class EmbeddingModel {
 public:
  // Texts are cut to this many pieces, [CLS] and [SEP] included.
  static constexpr std::size_t MAX_PIECES = 256;

  // Loads config.json, vocab.txt and model.safetensors from `dir`, whose last
  // component is the model's name, for the
  // arithmetic `precision` names. Throws ModelLoadError naming the file (and
  // the tensor) when one is missing, truncated, or does not agree with
  // config.json.
  explicit EmbeddingModel(const std::filesystem::path& dir,
                          Precision precision = Precision::FASTEST);

  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;
  ~EmbeddingModel();

  // The model's name, the name of the directory it was loaded from
  // ("all-MiniLM-L6-v2"). Stores keep it with the vectors the model made:
  // every precision counts as the same model, since the accuracy guard keeps
  // their vectors within 0.999 cosine of each other.
  const std::string& name() const { return name_; }

  // Number of dimensions of every embedding (384 for this model).
  std::size_t dimension() const;

  // Names the arithmetic and kernel in use, e.g. "fp32 (OpenBLAS sgemm)" or
  // "bf16 on AMX (oneDNN brg:avx512_core_amx_bf16)".
  std::string kernel_name() const;

  // The tokeniser embed() uses, for callers that cut texts into windows of
  // pieces themselves and pass them to embed_pieces().
  const WordPieceTokenizer& tokenizer() const;

  // Embeds UTF-8 text (any bytes accepted; invalid UTF-8 must not crash): the
  // L2-normalised mean of the last hidden states over the text's pieces, [CLS]
  // and [SEP] included, truncated to 256 pieces. On the bf16 path the result
  // stays within cosine 0.999 of the fp32 path's (docs/benchmarks.md has the
  // measured agreement).
  // Thread-safe: any number of threads may call it at once.
  // Takes about 6 GFLOP for a text of 256 pieces, roughly linear in the
  // number of pieces below that.
  std::vector<float> embed(std::string_view text) const;

  // Embeds each sequence of piece ids as embed() embeds the text they come
  // from (so a sequence normally starts with [CLS] and ends with [SEP]), and
  // returns the embeddings in order. Consecutive sequences go through the
  // encoder together, up to 512 pieces at a time: one matrix product per
  // layer for them all (padded to the longest on the bf16 path), which for
  // many short sequences is much faster than embedding them one by one.
  // With `threads` > 1 the batch is cut into that many parts of about equal
  // pieces, encoded at once on the calling thread and threads - 1 started
  // for the call; the call returns when all are done. Results are the same
  // whatever the number of threads (the bf16 path: within float rounding).
  // Requires 1 <= threads, each sequence 1 to 512 ids long (the model's positions) and every id
  // below the vocabulary's size; throws std::invalid_argument otherwise,
  // before any work. An empty batch gives an empty result.
  // Thread-safe: any number of threads may call it at once.
  // Cost: about 21 MFLOP per piece (256 pieces: 6 GFLOP) plus attention's
  // 9 KFLOP per pair of pieces in the same sequence.
  std::vector<std::vector<float>> embed_pieces(std::span<const std::vector<TokenId>> sequences,
                                               std::size_t threads = 1) const;

 private:
  EmbeddingModel(const std::filesystem::path& dir, const BertConfig& config, Precision precision);

  std::string name_;
  WordPieceTokenizer tokenizer_;
  BertConfig config_;
  std::unique_ptr<const BertEncoder> encoder_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_EMBEDDING_MODEL_H_
