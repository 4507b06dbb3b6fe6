#include "embedding/embedding_model.h"

#include <malloc.h>

#include "embedding/model_folder.h"
#include "embedding/threaded_encoding.h"

namespace ostrivane {

EmbeddingModel::EmbeddingModel(const std::filesystem::path& dir, Precision precision)
    : EmbeddingModel(dir, read_model_config(dir / "config.json", MAX_PIECES), precision) {}

EmbeddingModel::EmbeddingModel(const std::filesystem::path& dir, const BertConfig& config,
                               Precision precision)
    : name_(model_folder_name(dir)),
      tokenizer_(read_model_tokenizer(dir / "vocab.txt", config.vocab_size, MAX_PIECES)),
      config_(config),
      encoder_(make_encoder(config, dir / "model.safetensors", "", precision)) {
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
  const EncoderSequence batch[] = {{ids}};
  return std::move(encoder_->encode(batch, Readout::UNIT_MEAN).front());
}

std::vector<std::vector<float>> EmbeddingModel::embed_pieces(
    std::span<const std::vector<TokenId>> sequences, std::size_t threads) const {
  std::vector<EncoderSequence> batch;
  batch.reserve(sequences.size());
  for (const std::vector<TokenId>& ids : sequences) batch.push_back({ids});
  return encode_on_threads(*encoder_, config_, batch, Readout::UNIT_MEAN, threads);
}

}  // namespace ostrivane
