#include "embedding/embedding_model.h"

#include <stdexcept>
#include <string>

#include "embedding/bert_encoder.h"

namespace ostrivane {
namespace {

WordPieceTokenizer load_tokenizer(const std::filesystem::path& file, std::size_t vocab_size) {
  std::vector<std::string> vocabulary;
  try {
    vocabulary = read_vocabulary(file);
  } catch (const VocabularyError& e) {
    throw ModelLoadError(e.what());
  }
  if (vocabulary.size() != vocab_size) {
    throw ModelLoadError(file.string() + " has " + std::to_string(vocabulary.size()) +
                         " pieces, but the model's vocab_size is " + std::to_string(vocab_size));
  }
  try {
    return WordPieceTokenizer(vocabulary, EmbeddingModel::MAX_PIECES);
  } catch (const VocabularyError& e) {
    throw ModelLoadError(file.string() + ": " + e.what());
  }
}

std::string directory_name(const std::filesystem::path& dir) {
  const std::filesystem::path normal = dir.lexically_normal();
  // "models/all-MiniLM-L6-v2/" has an empty last component.
  return (normal.has_filename() ? normal : normal.parent_path()).filename().string();
}

BertConfig load_config(const std::filesystem::path& file) {
  BertConfig config = read_bert_config(file);
  if (config.max_position_embeddings < EmbeddingModel::MAX_PIECES) {
    throw ModelLoadError(file.string() + " has fewer positions than the " +
                         std::to_string(EmbeddingModel::MAX_PIECES) + " pieces a text may have");
  }
  return config;
}

}  // namespace

EmbeddingModel::EmbeddingModel(const std::filesystem::path& dir)
    : EmbeddingModel(dir, load_config(dir / "config.json")) {}

EmbeddingModel::EmbeddingModel(const std::filesystem::path& dir, const BertConfig& config)
    : name_(directory_name(dir)),
      tokenizer_(load_tokenizer(dir / "vocab.txt", config.vocab_size)),
      weights_(read_bert_weights(config, dir / "model.safetensors")) {}

std::size_t EmbeddingModel::dimension() const { return weights_.config.hidden_size; }

std::vector<float> EmbeddingModel::embed(std::string_view text) const {
  const std::vector<TokenId> ids = tokenizer_.encode(text);
  return mean_pooled_embedding(weights_, ids);
}

std::vector<TokenId> EmbeddingModel::pieces(std::string_view text) const {
  return tokenizer_.pieces(text);
}

std::vector<float> EmbeddingModel::embed_pieces(std::span<const TokenId> pieces) const {
  if (pieces.size() > MAX_PIECES - 2) {
    throw std::invalid_argument("a window holds at most " + std::to_string(MAX_PIECES - 2) +
                                " pieces");
  }
  std::vector<TokenId> ids;
  ids.reserve(pieces.size() + 2);
  ids.push_back(tokenizer_.cls_id());
  ids.insert(ids.end(), pieces.begin(), pieces.end());
  ids.push_back(tokenizer_.sep_id());
  return mean_pooled_embedding(weights_, ids);
}

}  // namespace ostrivane
