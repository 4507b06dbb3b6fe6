// The sizes and weights of a BERT encoder, read from its config.json and safetensors file.

#ifndef OSTRIVANE_EMBEDDING_BERT_WEIGHTS_H_
#define OSTRIVANE_EMBEDDING_BERT_WEIGHTS_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/safetensors.h"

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

// One encoder layer. Each `Matrix` is a linear layer's weight, which the file
// stores row-major [out][in], as y = W x + b uses it; the encoder chooses how
// to keep it.
template <typename Matrix>
struct BertLayerWeights {
  Matrix qkv_weight;              // [3 * hidden][hidden]: query, key, value rows in turn
  std::vector<float> qkv_bias;    // [3 * hidden]
  Matrix attention_output_weight;              // [hidden][hidden]
  std::vector<float> attention_output_bias;    // [hidden]
  std::vector<float> attention_norm_weight;    // [hidden]
  std::vector<float> attention_norm_bias;      // [hidden]
  Matrix intermediate_weight;                  // [intermediate][hidden]
  std::vector<float> intermediate_bias;        // [intermediate]
  Matrix output_weight;                        // [hidden][intermediate]
  std::vector<float> output_bias;              // [hidden]
  std::vector<float> output_norm_weight;       // [hidden]
  std::vector<float> output_norm_bias;         // [hidden]
};

// Everything a BERT encoder needs to turn token ids into hidden states, with
// the word-embedding table kept as a `Table` and the layers' matrices as
// `Matrix`.
template <typename Matrix, typename Table>
struct BertWeights {
  BertConfig config;
  Table word_embeddings;                     // [vocab][hidden]
  std::vector<float> position_embeddings;    // [max_positions][hidden]
  std::vector<float> token_type_embeddings;  // [type_vocab][hidden]
  std::vector<float> embedding_norm_weight;  // [hidden]
  std::vector<float> embedding_norm_bias;    // [hidden]
  std::vector<BertLayerWeights<Matrix>> layers;
};

// Reads a Hugging Face BERT config.json. Requires the sizes above, a "gelu"
// activation and absolute position embeddings.
// Throws ModelLoadError naming the file when it is missing, not JSON, or
// lacks or has an unusable value.
BertConfig read_bert_config(const std::filesystem::path& file);

// Reads the encoder's F32 tensors from a safetensors file holding a BertModel
// (names such as "encoder.layer.0.attention.self.query.weight", each after
// `prefix`: "" for a bare BertModel, "bert." for the encoder inside a
// BertForSequenceClassification), checking each tensor's shape against
// `config`. Other tensors are ignored.
// `matrix(values, rows, cols)` turns each weight, row-major [rows][cols], into
// a Matrix; `table(file, name, shape)` reads the word embeddings into a Table.
// Each is called once per tensor and may keep nothing of what it is given, so
// the file's memory is given back as the reading goes on.
// Throws ModelLoadError naming the file and the tensor at fault.
template <typename Matrix, typename Table>
BertWeights<Matrix, Table> read_bert_weights(
    const BertConfig& config, const std::filesystem::path& file, std::string_view prefix,
    const std::function<Matrix(std::vector<float>, std::size_t, std::size_t)>& matrix,
    const std::function<Table(const SafetensorsFile&, std::string_view,
                              const std::vector<std::int64_t>&)>& table) {
  const SafetensorsFile tensors(file);
  const std::string embeddings = std::string(prefix) + "embeddings.";
  const auto hidden = static_cast<std::int64_t>(config.hidden_size);
  const auto intermediate = static_cast<std::int64_t>(config.intermediate_size);

  BertWeights<Matrix, Table> weights;
  weights.config = config;
  weights.word_embeddings = table(tensors, embeddings + "word_embeddings.weight",
                                  {static_cast<std::int64_t>(config.vocab_size), hidden});
  weights.position_embeddings =
      tensors.read_f32(embeddings + "position_embeddings.weight",
                       {static_cast<std::int64_t>(config.max_position_embeddings), hidden});
  weights.token_type_embeddings =
      tensors.read_f32(embeddings + "token_type_embeddings.weight",
                       {static_cast<std::int64_t>(config.type_vocab_size), hidden});
  weights.embedding_norm_weight = tensors.read_f32(embeddings + "LayerNorm.weight", {hidden});
  weights.embedding_norm_bias = tensors.read_f32(embeddings + "LayerNorm.bias", {hidden});

  for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string layer_prefix =
        std::string(prefix) + "encoder.layer." + std::to_string(i) + ".";
    auto read = [&](const std::string& name, const std::vector<std::int64_t>& shape) {
      return tensors.read_f32(layer_prefix + name, shape);
    };
    auto read_matrix = [&](const std::string& name, std::int64_t rows, std::int64_t cols) {
      return matrix(read(name, {rows, cols}), static_cast<std::size_t>(rows),
                    static_cast<std::size_t>(cols));
    };
    BertLayerWeights<Matrix> layer;
    std::vector<float> qkv_weight;
    for (const char* projection : {"query", "key", "value"}) {
      const std::string name = std::string("attention.self.") + projection;
      const std::vector<float> weight = read(name + ".weight", {hidden, hidden});
      const std::vector<float> bias = read(name + ".bias", {hidden});
      qkv_weight.insert(qkv_weight.end(), weight.begin(), weight.end());
      layer.qkv_bias.insert(layer.qkv_bias.end(), bias.begin(), bias.end());
    }
    layer.qkv_weight = matrix(std::move(qkv_weight), 3 * config.hidden_size, config.hidden_size);
    layer.attention_output_weight = read_matrix("attention.output.dense.weight", hidden, hidden);
    layer.attention_output_bias = read("attention.output.dense.bias", {hidden});
    layer.attention_norm_weight = read("attention.output.LayerNorm.weight", {hidden});
    layer.attention_norm_bias = read("attention.output.LayerNorm.bias", {hidden});
    layer.intermediate_weight = read_matrix("intermediate.dense.weight", intermediate, hidden);
    layer.intermediate_bias = read("intermediate.dense.bias", {intermediate});
    layer.output_weight = read_matrix("output.dense.weight", hidden, intermediate);
    layer.output_bias = read("output.dense.bias", {hidden});
    layer.output_norm_weight = read("output.LayerNorm.weight", {hidden});
    layer.output_norm_bias = read("output.LayerNorm.bias", {hidden});
    weights.layers.push_back(std::move(layer));
  }
  return weights;
}

// The head of a BertForSequenceClassification with one label: the pooler, a
// dense layer and tanh over the [CLS] row of the last hidden states, then the
// classifier, one dense output with no activation.
struct ClassifierHead {
  std::vector<float> pooler_weight;      // [hidden][hidden]
  std::vector<float> pooler_bias;        // [hidden]
  std::vector<float> classifier_weight;  // [1][hidden]
  std::vector<float> classifier_bias;    // [1]
};

// Reads "<prefix>pooler.dense.{weight,bias}" and "classifier.{weight,bias}",
// F32, from a safetensors file, checking their shapes against `config` and
// one label. Throws ModelLoadError naming the file and the tensor at fault.
ClassifierHead read_classifier_head(const BertConfig& config, const std::filesystem::path& file,
                                    std::string_view prefix);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_BERT_WEIGHTS_H_
