#ifndef OSTRIVANE_EMBEDDING_BERT_ENCODER_H_
#define OSTRIVANE_EMBEDDING_BERT_ENCODER_H_

#include <span>
#include <vector>

#include "embedding/bert_weights.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// Runs the BERT encoder over one unpadded sequence of token ids (all of token
// type 0, attending to each other without a mask) and returns the mean of the
// last hidden states over all positions, scaled to unit length; hidden_size
// values.
// Requires 1 <= ids.size() <= max_position_embeddings and every id below
// vocab_size; throws std::invalid_argument otherwise.
// Reads `weights` only, so any number of threads may call it at once.
// Cost: O(n * layers * hidden * (hidden + intermediate) + n^2 * layers * hidden)
// for n ids, in single-precision matrix products.
std::vector<float> mean_pooled_embedding(const BertWeights& weights, std::span<const TokenId> ids);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_BERT_ENCODER_H_
