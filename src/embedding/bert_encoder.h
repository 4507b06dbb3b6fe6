// The interface of a BERT encoder, whichever arithmetic runs it, and the checks every batch passes.

#ifndef OSTRIVANE_EMBEDDING_BERT_ENCODER_H_
#define OSTRIVANE_EMBEDDING_BERT_ENCODER_H_

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "embedding/bert_weights.h"
#include "embedding/vector_kernels.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// A BERT encoder over one kind of arithmetic (fp32, bf16, ...), which turns
// batches of token-id sequences into sentence embeddings. EmbeddingModel picks
// one when it loads.
class BertEncoder {
 public:
  virtual ~BertEncoder() = default;

  // Names the arithmetic and the kernel doing the matrix products, e.g.
  // "fp32 (OpenBLAS sgemm)".
  virtual std::string name() const = 0;

  // For each sequence of token ids (all of token type 0), the mean of the
  // last hidden states over its positions, scaled to unit length:
  // hidden_size values each, in the order of `batch`. The batch goes through
  // each linear layer as one matrix product; attention stays within each
  // sequence.
  // Requires what check_batch() checks. Runs on the calling thread only and
  // reads shared state only: thread-safe.
  // Cost: O(r * layers * hidden * (hidden + intermediate) + sum(n^2) * layers
  // * hidden) for r rows in all (the pieces, plus any padding the encoder
  // adds) and sequences of n pieces.
  virtual std::vector<std::vector<float>> encode(
      std::span<const std::span<const TokenId>> batch) const = 0;
};

// Throws std::invalid_argument unless every sequence of `batch` holds from 1
// to max_position_embeddings ids, each below vocab_size.
void check_batch(const BertConfig& config, std::span<const std::span<const TokenId>> batch);

// Writes word + position + token-type embedding for each of `ids` into the
// row-major ids.size() x hidden matrix `out`; word_row(id, row) writes the
// word embedding of `id` into `row`. Then layer-normalises each row.
template <typename Matrix, typename Table, typename WordRow>
void embed_tokens(const BertWeights<Matrix, Table>& weights, std::span<const TokenId> ids,
                  WordRow word_row, float* out) {
  const std::size_t hidden = weights.config.hidden_size;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    float* row = out + t * hidden;
    word_row(ids[t], row);
    const float* position = weights.position_embeddings.data() + t * hidden;
    for (std::size_t i = 0; i < hidden; ++i) {
      row[i] += position[i] + weights.token_type_embedding[i];
    }
  }
  add_and_layer_norm_rows(out, nullptr, ids.size(), weights.embedding_norm_weight,
                          weights.embedding_norm_bias, weights.config.layer_norm_eps);
}

// The sum of the n rows of the row-major n x hidden matrix `rows`, scaled to
// unit length (all zeros if the sum is zero). O(n * hidden).
std::vector<float> unit_sum_of_rows(const float* rows, std::size_t n, std::size_t hidden);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_BERT_ENCODER_H_
