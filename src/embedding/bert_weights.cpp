#include "embedding/bert_weights.h"

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "embedding/model_load_error.h"
#include "embedding/safetensors.h"

namespace ostrivane {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw ModelLoadError(file.string() + " " + what);
}

std::size_t positive_size(const nlohmann::json& config, const char* key,
                          const std::filesystem::path& file) {
  const auto found = config.find(key);
  if (found == config.end()) fail(file, std::string("lacks ") + key);
  if (!found->is_number_integer() || found->get<std::int64_t>() <= 0) {
    fail(file, std::string("has an unusable ") + key);
  }
  return found->get<std::size_t>();
}

// The text under `key`, or `fallback` when the key is absent.
std::string text_or(const nlohmann::json& config, const char* key, const char* fallback,
                    const std::filesystem::path& file) {
  const auto found = config.find(key);
  if (found == config.end()) return fallback;
  if (!found->is_string()) fail(file, std::string("has a ") + key + " that is not text");
  return found->get<std::string>();
}

}  // namespace

BertConfig read_bert_config(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) fail(file, "cannot be opened");
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    fail(file, std::string("is not valid JSON: ") + e.what());
  }
  if (!json.is_object()) fail(file, "is not a JSON object");

  BertConfig config;
  config.hidden_size = positive_size(json, "hidden_size", file);
  config.num_hidden_layers = positive_size(json, "num_hidden_layers", file);
  config.num_attention_heads = positive_size(json, "num_attention_heads", file);
  config.intermediate_size = positive_size(json, "intermediate_size", file);
  config.vocab_size = positive_size(json, "vocab_size", file);
  config.max_position_embeddings = positive_size(json, "max_position_embeddings", file);
  config.type_vocab_size = positive_size(json, "type_vocab_size", file);
  const auto eps = json.find("layer_norm_eps");
  if (eps == json.end() || !eps->is_number() || !(eps->get<double>() > 0 && eps->get<double>() < 1)) {
    fail(file, "lacks a layer_norm_eps between 0 and 1");
  }
  config.layer_norm_eps = eps->get<float>();
  if (config.hidden_size % config.num_attention_heads != 0) {
    fail(file, "has a hidden_size that num_attention_heads does not divide");
  }
  if (text_or(json, "hidden_act", "gelu", file) != "gelu") {
    fail(file, "names an activation other than gelu");
  }
  if (text_or(json, "position_embedding_type", "absolute", file) != "absolute") {
    fail(file, "names position embeddings other than absolute");
  }
  return config;
}

BertWeights read_bert_weights(const BertConfig& config, const std::filesystem::path& file) {
  const SafetensorsFile tensors(file);
  const auto hidden = static_cast<std::int64_t>(config.hidden_size);
  const auto intermediate = static_cast<std::int64_t>(config.intermediate_size);

  BertWeights weights;
  weights.config = config;
  weights.word_embeddings = tensors.read_f32(
      "embeddings.word_embeddings.weight", {static_cast<std::int64_t>(config.vocab_size), hidden});
  weights.position_embeddings =
      tensors.read_f32("embeddings.position_embeddings.weight",
                       {static_cast<std::int64_t>(config.max_position_embeddings), hidden});
  weights.token_type_embedding =
      tensors.read_f32("embeddings.token_type_embeddings.weight",
                       {static_cast<std::int64_t>(config.type_vocab_size), hidden});
  weights.token_type_embedding.resize(config.hidden_size);
  weights.embedding_norm_weight = tensors.read_f32("embeddings.LayerNorm.weight", {hidden});
  weights.embedding_norm_bias = tensors.read_f32("embeddings.LayerNorm.bias", {hidden});

  for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string prefix = "encoder.layer." + std::to_string(i) + ".";
    auto read = [&](const std::string& name, std::vector<std::int64_t> shape) {
      return tensors.read_f32(prefix + name, std::move(shape));
    };
    BertLayerWeights layer;
    for (const char* projection : {"query", "key", "value"}) {
      const std::string name = std::string("attention.self.") + projection;
      const std::vector<float> weight = read(name + ".weight", {hidden, hidden});
      const std::vector<float> bias = read(name + ".bias", {hidden});
      layer.qkv_weight.insert(layer.qkv_weight.end(), weight.begin(), weight.end());
      layer.qkv_bias.insert(layer.qkv_bias.end(), bias.begin(), bias.end());
    }
    layer.attention_output_weight = read("attention.output.dense.weight", {hidden, hidden});
    layer.attention_output_bias = read("attention.output.dense.bias", {hidden});
    layer.attention_norm_weight = read("attention.output.LayerNorm.weight", {hidden});
    layer.attention_norm_bias = read("attention.output.LayerNorm.bias", {hidden});
    layer.intermediate_weight = read("intermediate.dense.weight", {intermediate, hidden});
    layer.intermediate_bias = read("intermediate.dense.bias", {intermediate});
    layer.output_weight = read("output.dense.weight", {hidden, intermediate});
    layer.output_bias = read("output.dense.bias", {hidden});
    layer.output_norm_weight = read("output.LayerNorm.weight", {hidden});
    layer.output_norm_bias = read("output.LayerNorm.bias", {hidden});
    weights.layers.push_back(std::move(layer));
  }
  return weights;
}

}  // namespace ostrivane
