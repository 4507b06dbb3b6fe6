#include "embedding/bert_encoder.h"

#include <cmath>
#include <stdexcept>

namespace ostrivane {

void check_batch(const BertConfig& config, std::span<const EncoderSequence> batch) {
  for (const EncoderSequence& sequence : batch) {
    if (sequence.ids.empty() || sequence.ids.size() > config.max_position_embeddings) {
      throw std::invalid_argument("sequence length outside the model's positions");
    }
    if (sequence.second_segment < sequence.ids.size() && config.type_vocab_size < 2) {
      throw std::invalid_argument("a second segment in a model of one token type");
    }
    for (TokenId id : sequence.ids) {
      if (id < 0 || static_cast<std::size_t>(id) >= config.vocab_size) {
        throw std::invalid_argument("token id outside the vocabulary");
      }
    }
  }
}

namespace {

std::vector<float> unit_sum_of_rows(const float* rows, std::size_t n, std::size_t hidden) {
  std::vector<float> sum(hidden, 0.0f);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t i = 0; i < hidden; ++i) sum[i] += rows[t * hidden + i];
  }
  double norm = 0;
  for (float v : sum) norm += static_cast<double>(v) * v;
  // Scaling to unit length makes the mean's 1/n factor irrelevant.
  const float inverse = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
  for (float& v : sum) v *= inverse;
  return sum;
}

}  // namespace

std::vector<float> read_out(Readout readout, const float* rows, std::size_t n,
                            std::size_t hidden) {
  if (readout == Readout::FIRST_ROW) return std::vector<float>(rows, rows + hidden);
  return unit_sum_of_rows(rows, n, hidden);
}

}  // namespace ostrivane
