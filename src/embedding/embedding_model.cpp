#include "embedding/embedding_model.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "embedding/amx_bf16_encoder.h"
#include "embedding/fp32_encoder.h"

namespace ostrivane {
namespace {

// Pieces encoded in one pass at most: the products over 512 rows keep their
// activations in the core's cache, and run faster than products over more.
constexpr std::size_t GROUP_PIECES = 512;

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

std::unique_ptr<const BertEncoder> load_encoder(const BertConfig& config,
                                                const std::filesystem::path& file,
                                                Precision precision) {
  if (precision == Precision::FASTEST) {
    if (auto encoder = make_amx_bf16_encoder(config, file)) return encoder;
  }
  return make_fp32_encoder(config, file);
}

}  // namespace

EmbeddingModel::EmbeddingModel(const std::filesystem::path& dir, Precision precision)
    : EmbeddingModel(dir, load_config(dir / "config.json"), precision) {}

EmbeddingModel::EmbeddingModel(const std::filesystem::path& dir, const BertConfig& config,
                               Precision precision)
    : name_(directory_name(dir)),
      tokenizer_(load_tokenizer(dir / "vocab.txt", config.vocab_size)),
      config_(config),
      encoder_(load_encoder(config, dir / "model.safetensors", precision)) {
  // Loading freed many tensor-sized buffers between the small ones it kept;
  // the allocator gives back the pages of those holes only when asked.
  ::malloc_trim(0);
}

EmbeddingModel::~EmbeddingModel() = default;

std::size_t EmbeddingModel::dimension() const { return config_.hidden_size; }

std::string EmbeddingModel::kernel_name() const { return encoder_->name(); }

const WordPieceTokenizer& EmbeddingModel::tokenizer() const { return tokenizer_; }

std::vector<float> EmbeddingModel::embed(std::string_view text) const {
  const std::vector<TokenId> ids = tokenizer_.encode(text);
  const std::span<const TokenId> batch[] = {ids};
  return std::move(encoder_->encode(batch).front());
}

std::vector<std::vector<float>> EmbeddingModel::embed_pieces(
    std::span<const std::vector<TokenId>> sequences, std::size_t threads) const {
  if (threads == 0) throw std::invalid_argument("embedding needs at least one thread");
  const std::vector<std::span<const TokenId>> batch(sequences.begin(), sequences.end());
  check_batch(config_, batch);
  std::size_t pieces = 0;
  for (const std::vector<TokenId>& ids : sequences) pieces += ids.size();

  // Consecutive parts of about pieces / threads pieces each.
  std::vector<std::size_t> bounds = {0};
  for (std::size_t i = 0, done = 0; i < batch.size(); ++i) {
    done += batch[i].size();
    if (done * threads >= pieces * bounds.size() && bounds.size() < threads) {
      bounds.push_back(i + 1);
    }
  }
  if (bounds.back() != batch.size()) bounds.push_back(batch.size());

  std::vector<std::vector<std::vector<float>>> parts(bounds.size() - 1);
  std::vector<std::exception_ptr> failures(parts.size());
  auto encode_part = [&](std::size_t part) {
    try {
      // Groups of consecutive sequences, of at most GROUP_PIECES pieces unless one is longer.
      for (std::size_t begin = bounds[part], end = begin; begin < bounds[part + 1]; begin = end) {
        std::size_t group_pieces = 0;
        while (end < bounds[part + 1] &&
               (end == begin || group_pieces + batch[end].size() <= GROUP_PIECES)) {
          group_pieces += batch[end].size();
          ++end;
        }
        for (auto& embedding : encoder_->encode(std::span(batch).subspan(begin, end - begin))) {
          parts[part].push_back(std::move(embedding));
        }
      }
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < parts.size(); ++part) helpers.emplace_back(encode_part, part);
    if (!parts.empty()) encode_part(0);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(batch.size());
  for (auto& part : parts) {
    for (auto& embedding : part) embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace ostrivane
