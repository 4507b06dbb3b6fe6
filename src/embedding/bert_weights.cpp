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

ClassifierHead read_classifier_head(const BertConfig& config, const std::filesystem::path& file,
                                    std::string_view prefix) {
  const SafetensorsFile tensors(file);
  const auto hidden = static_cast<std::int64_t>(config.hidden_size);
  const std::string pooler = std::string(prefix) + "pooler.dense.";
  ClassifierHead head;
  head.pooler_weight = tensors.read_f32(pooler + "weight", {hidden, hidden});
  head.pooler_bias = tensors.read_f32(pooler + "bias", {hidden});
  head.classifier_weight = tensors.read_f32("classifier.weight", {1, hidden});
  head.classifier_bias = tensors.read_f32("classifier.bias", {1});
  return head;
}

}  // namespace ostrivane
