#include "embedding/cross_encoder.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "embedding/model_folder.h"
#include "embedding/threaded_encoding.h"

namespace ostrivane {
namespace {

// The name prefix of the encoder's tensors in a BertForSequenceClassification.
constexpr std::string_view ENCODER_PREFIX = "bert.";

BertConfig read_pair_config(const std::filesystem::path& file) {
  BertConfig config = read_model_config(file, CrossEncoder::MAX_PIECES);
  if (config.type_vocab_size < 2) {
    throw ModelLoadError(file.string() + " has one token type, and a pair needs two");
  }
  return config;
}

// The classifier's logit for the [CLS] row `cls` of the last hidden states.
float logit(const ClassifierHead& head, const std::vector<float>& cls) {
  const std::size_t hidden = cls.size();
  float sum = head.classifier_bias[0];
  for (std::size_t out = 0; out < hidden; ++out) {
    const float* row = head.pooler_weight.data() + out * hidden;
    float pooled = head.pooler_bias[out];
    for (std::size_t in = 0; in < hidden; ++in) pooled += row[in] * cls[in];
    sum += head.classifier_weight[out] * std::tanh(pooled);
  }
  return sum;
}

}  // namespace

CrossEncoder::CrossEncoder(const std::filesystem::path& dir, Precision precision)
    : CrossEncoder(dir, read_pair_config(dir / "config.json"), precision) {}

CrossEncoder::CrossEncoder(const std::filesystem::path& dir, const BertConfig& config,
                           Precision precision)
    : name_(model_folder_name(dir)),
      tokenizer_(read_model_tokenizer(dir / "vocab.txt", config.vocab_size, MAX_PIECES)),
      config_(config),
      encoder_(make_encoder(config, dir / "model.safetensors", ENCODER_PREFIX, precision)),
      head_(read_classifier_head(config, dir / "model.safetensors", ENCODER_PREFIX)) {
  // As EmbeddingModel's loading: give back the pages of the freed tensors.
  ::malloc_trim(0);
}

CrossEncoder::~CrossEncoder() = default;

std::string CrossEncoder::kernel_name() const { return encoder_->name(); }

PairPieces CrossEncoder::pair_pieces(std::string_view query, std::string_view passage) const {
  std::vector<TokenId> query_pieces = tokenizer_.pieces(query);
  query_pieces.resize(std::min(query_pieces.size(), QUERY_PIECES));
  const std::vector<TokenId> passage_pieces = tokenizer_.pieces(passage);
  const std::size_t passage_room = MAX_PIECES - 3 - query_pieces.size();

  PairPieces pair;
  pair.ids.reserve(MAX_PIECES);
  pair.ids.push_back(tokenizer_.cls_id());
  pair.ids.insert(pair.ids.end(), query_pieces.begin(), query_pieces.end());
  pair.ids.push_back(tokenizer_.sep_id());
  pair.passage_start = pair.ids.size();
  pair.ids.insert(pair.ids.end(), passage_pieces.begin(),
                  passage_pieces.begin() +
                      static_cast<std::ptrdiff_t>(std::min(passage_pieces.size(), passage_room)));
  pair.ids.push_back(tokenizer_.sep_id());
  return pair;
}

std::vector<float> CrossEncoder::score(std::string_view query,
                                       std::span<const std::string> passages,
                                       std::size_t threads) const {
  if (threads == 0) throw std::invalid_argument("scoring needs at least one thread");
  std::vector<PairPieces> pairs;
  pairs.reserve(passages.size());
  for (const std::string& passage : passages) pairs.push_back(pair_pieces(query, passage));
  std::vector<EncoderSequence> batch;
  batch.reserve(pairs.size());
  for (const PairPieces& pair : pairs) batch.push_back({pair.ids, pair.passage_start});

  std::vector<float> scores;
  scores.reserve(pairs.size());
  for (const std::vector<float>& cls :
       encode_on_threads(*encoder_, config_, batch, Readout::FIRST_ROW, threads)) {
    scores.push_back(logit(head_, cls));
  }
  return scores;
}

}  // namespace ostrivane
