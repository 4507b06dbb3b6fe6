// CrossEncoder: the ms-marco-MiniLM-L6-v2 reranker loaded from its folder, which reads a query
// and a passage together and gives how relevant the passage is to the query.

#ifndef OSTRIVANE_EMBEDDING_CROSS_ENCODER_H_
#define OSTRIVANE_EMBEDDING_CROSS_ENCODER_H_

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/bert_encoder.h"
#include "embedding/bert_weights.h"
#include "embedding/model_load_error.h"
#include "embedding/precision.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// The pieces of one (query, passage) pair as the encoder reads them:
// "[CLS] query [SEP] passage [SEP]", the passage's pieces and its [SEP] of
// token type 1 from `passage_start` on, everything before of type 0.
struct PairPieces {
  std::vector<TokenId> ids;
  std::size_t passage_start = 0;
};

// cross-encoder/ms-marco-MiniLM-L6-v2, or a BertForSequenceClassification of
// one label in the same files: BERT's uncased WordPiece tokeniser, the BERT
// encoder of src/embedding over the pair, then the pooler (tanh of a dense
// layer over the [CLS] row of the last hidden states) and the classifier, a
// dense layer to one logit. The weights' names carry the "bert." prefix of
// that architecture.
//
// The encoder's matrix products run as EmbeddingModel's do: OpenBLAS's
// thread count is the process's policy (embedding_model.h).
//
// Immutable after construction and not copyable. Holds about 90 MB of
// weights in fp32, about 34 MB in bf16.
class CrossEncoder {
 public:
  // Pieces of a pair at most, [CLS] and both [SEP] included.
  static constexpr std::size_t MAX_PIECES = 256;
  // Pieces of the query at most, the markers not included.
  static constexpr std::size_t QUERY_PIECES = 64;

  // Loads config.json, vocab.txt and model.safetensors from `dir`, whose last
  // component is the model's name, for the arithmetic `precision` names.
  // Throws ModelLoadError naming the file (and the tensor) when one is
  // missing, truncated, does not agree with config.json, or the model has
  // fewer than two token types or positions than MAX_PIECES.
  explicit CrossEncoder(const std::filesystem::path& dir,
                        Precision precision = Precision::FASTEST);

  CrossEncoder(const CrossEncoder&) = delete;
  CrossEncoder& operator=(const CrossEncoder&) = delete;
  ~CrossEncoder();

  // The model's name, the name of the directory it was loaded from
  // ("ms-marco-MiniLM-L6-v2").
  const std::string& name() const { return name_; }

  // Names the arithmetic and kernel in use, as EmbeddingModel::kernel_name().
  std::string kernel_name() const;

  // The pair as score() reads it. Tokenised as Hugging Face's BertTokenizer
  // tokenises each text (wordpiece_tokenizer.h), then cut, more simply than
  // its "longest_first" truncation: the query to its first QUERY_PIECES
  // pieces, then the passage to the first pieces that fit in MAX_PIECES with
  // the three markers. Accepts any bytes. Linear in the lengths of both texts.
  PairPieces pair_pieces(std::string_view query, std::string_view passage) const;

  // The relevance logit of each (query, passage) pair, larger = more
  // relevant, in the order of `passages`: the model's one output, without an
  // activation. The pairs go through the encoder together, as
  // EmbeddingModel::embed_pieces batches its sequences, on the calling thread
  // and threads - 1 started for the call. Results are the same whatever the
  // number of threads (the bf16 path: within float rounding).
  // Requires threads >= 1; throws std::invalid_argument otherwise. No
  // passages give an empty result.
  // Thread-safe: any number of threads may call it at once.
  // Cost: about 21 MFLOP per piece of each pair, plus attention's 9 KFLOP per
  // pair of its pieces, plus the tokenising of the texts.
  std::vector<float> score(std::string_view query, std::span<const std::string> passages,
                           std::size_t threads = 1) const;

 private:
  CrossEncoder(const std::filesystem::path& dir, const BertConfig& config, Precision precision);

  std::string name_;
  WordPieceTokenizer tokenizer_;
  BertConfig config_;
  std::unique_ptr<const BertEncoder> encoder_;
  ClassifierHead head_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_CROSS_ENCODER_H_
