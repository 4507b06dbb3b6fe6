#ifndef OSTRIVANE_EMBEDDING_BERT_WEIGHTS_H_
#define OSTRIVANE_EMBEDDING_BERT_WEIGHTS_H_

#include <cstddef>
#include <filesystem>
#include <vector>

namespace ostrivane {

// The sizes of a BERT encoder, as its config.json gives them.
struct BertConfig {
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t vocab_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 0;
  float layer_norm_eps = 0;
};

// One encoder layer. Matrices are row-major [out][in], as a linear layer
// computing y = W x + b stores them.
struct BertLayerWeights {
  std::vector<float> qkv_weight;  // [3 * hidden][hidden]: query, key, value rows in turn
  std::vector<float> qkv_bias;    // [3 * hidden]
  std::vector<float> attention_output_weight;  // [hidden][hidden]
  std::vector<float> attention_output_bias;    // [hidden]
  std::vector<float> attention_norm_weight;    // [hidden]
  std::vector<float> attention_norm_bias;      // [hidden]
  std::vector<float> intermediate_weight;      // [intermediate][hidden]
  std::vector<float> intermediate_bias;        // [intermediate]
  std::vector<float> output_weight;            // [hidden][intermediate]
  std::vector<float> output_bias;              // [hidden]
  std::vector<float> output_norm_weight;       // [hidden]
  std::vector<float> output_norm_bias;         // [hidden]
};

// Everything a BERT encoder needs to turn token ids into hidden states.
struct BertWeights {
  BertConfig config;
  std::vector<float> word_embeddings;      // [vocab][hidden]
  std::vector<float> position_embeddings;  // [max_positions][hidden]
  std::vector<float> token_type_embedding; // [hidden], the row of token type 0
  std::vector<float> embedding_norm_weight;  // [hidden]
  std::vector<float> embedding_norm_bias;    // [hidden]
  std::vector<BertLayerWeights> layers;
};

// Reads a Hugging Face BERT config.json. Requires the sizes above, a "gelu"
// activation and absolute position embeddings.
// Throws ModelLoadError naming the file when it is missing, not JSON, or
// lacks or has an unusable value.
BertConfig read_bert_config(const std::filesystem::path& file);

// Reads the encoder's F32 tensors from a safetensors file holding a BertModel
// (names such as "encoder.layer.0.attention.self.query.weight"), checking
// each tensor's shape against `config`. Other tensors are ignored.
// Throws ModelLoadError naming the file and the tensor at fault.
BertWeights read_bert_weights(const BertConfig& config, const std::filesystem::path& file);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_BERT_WEIGHTS_H_
