// The interface of a BERT encoder, whichever arithmetic runs it, and the checks every batch passes.

#ifndef OSTRIVANE_EMBEDDING_BERT_ENCODER_H_
#define OSTRIVANE_EMBEDDING_BERT_ENCODER_H_

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "embedding/bert_weights.h"
#include "embedding/vector_kernels.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// One sequence of a batch: its token ids, of token type 0 before
// `second_segment` and of token type 1 from there on (a pair such as
// "[CLS] query [SEP] passage [SEP]" starts its second segment at the
// passage). The default leaves every piece of type 0.
struct EncoderSequence {
  static constexpr std::size_t ONE_SEGMENT = std::numeric_limits<std::size_t>::max();
  std::span<const TokenId> ids;
  std::size_t second_segment = ONE_SEGMENT;
};

// What the encoder gives for each sequence, read from its last hidden states.
enum class Readout {
  // The mean over its positions, scaled to unit length: a sentence embedding.
  UNIT_MEAN,
  // The row of its first position, as it is: what a classifier head reads.
  FIRST_ROW,
};

// A BERT encoder over one kind of arithmetic (fp32, bf16, ...), which turns
// batches of token-id sequences into one vector each. EmbeddingModel and
// CrossEncoder pick one when they load.
class BertEncoder {
 public:
  virtual ~BertEncoder() = default;

  // Names the arithmetic and the kernel doing the matrix products, e.g.
  // "fp32 (OpenBLAS sgemm)".
  virtual std::string name() const = 0;

  // For each sequence, its last hidden states read out as `readout` says:
  // hidden_size values each, in the order of `batch`. The batch goes through
  // each linear layer as one matrix product; attention stays within each
  // sequence.
  // Requires what check_batch() checks. Runs on the calling thread only and
  // reads shared state only: thread-safe.
  // Cost: O(r * layers * hidden * (hidden + intermediate) + sum(n^2) * layers
  // * hidden) for r rows in all (the pieces, plus any padding the encoder
  // adds) and sequences of n pieces.
  virtual std::vector<std::vector<float>> encode(std::span<const EncoderSequence> batch,
                                                 Readout readout) const = 0;
};

// Throws std::invalid_argument unless every sequence of `batch` holds from 1
// to max_position_embeddings ids, each below vocab_size, and only sequences
// of a model with two token types or more start a second segment before
// their end.
void check_batch(const BertConfig& config, std::span<const EncoderSequence> batch);

// Writes word + position + token-type embedding for each id of `sequence`
// into the row-major ids.size() x hidden matrix `out`; word_row(id, row)
// writes the word embedding of `id` into `row`. Then layer-normalises each
// row.
template <typename Matrix, typename Table, typename WordRow>
void embed_tokens(const BertWeights<Matrix, Table>& weights, const EncoderSequence& sequence,
                  WordRow word_row, float* out) {
  const std::size_t hidden = weights.config.hidden_size;
  for (std::size_t t = 0; t < sequence.ids.size(); ++t) {
    float* row = out + t * hidden;
    word_row(sequence.ids[t], row);
    const float* position = weights.position_embeddings.data() + t * hidden;
    const float* type =
        weights.token_type_embeddings.data() + (t < sequence.second_segment ? 0 : hidden);
    for (std::size_t i = 0; i < hidden; ++i) row[i] += position[i] + type[i];
  }
  add_and_layer_norm_rows(out, nullptr, sequence.ids.size(), weights.embedding_norm_weight,
                          weights.embedding_norm_bias, weights.config.layer_norm_eps);
}

// The n rows of the row-major n x hidden matrix `rows` (n >= 1) read out as
// `readout` says; UNIT_MEAN gives all zeros if the sum is zero.
// O(n * hidden) for UNIT_MEAN, O(hidden) for FIRST_ROW.
std::vector<float> read_out(Readout readout, const float* rows, std::size_t n, std::size_t hidden);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_BERT_ENCODER_H_
