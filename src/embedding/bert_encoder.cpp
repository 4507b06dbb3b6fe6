#include "embedding/bert_encoder.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "embedding/vector_kernels.h"

namespace ostrivane {
namespace {

// rows x cols row-major matrix `out` = `in` * weight^T + bias, where weight is
// [cols][depth] as linear layers store it.
void linear(const float* in, std::size_t rows, std::size_t depth, const std::vector<float>& weight,
            const std::vector<float>& bias, float* out) {
  const std::size_t cols = bias.size();
  for (std::size_t r = 0; r < rows; ++r) std::copy(bias.begin(), bias.end(), out + r * cols);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
              static_cast<int>(cols), static_cast<int>(depth), 1.0f, in, static_cast<int>(depth),
              weight.data(), static_cast<int>(depth), 1.0f, out, static_cast<int>(cols));
}

}  // namespace

std::vector<float> mean_pooled_embedding(const BertWeights& weights, std::span<const TokenId> ids) {
  const BertConfig& config = weights.config;
  const std::size_t n = ids.size();
  const std::size_t hidden = config.hidden_size;
  const std::size_t heads = config.num_attention_heads;
  const std::size_t head_size = hidden / heads;
  const std::size_t inner = config.intermediate_size;
  if (n == 0 || n > config.max_position_embeddings) {
    throw std::invalid_argument("sequence length outside the model's positions");
  }

  std::vector<float> x(n * hidden);
  for (std::size_t t = 0; t < n; ++t) {
    if (ids[t] < 0 || static_cast<std::size_t>(ids[t]) >= config.vocab_size) {
      throw std::invalid_argument("token id outside the vocabulary");
    }
    const float* word = weights.word_embeddings.data() + static_cast<std::size_t>(ids[t]) * hidden;
    const float* position = weights.position_embeddings.data() + t * hidden;
    for (std::size_t i = 0; i < hidden; ++i) {
      x[t * hidden + i] = word[i] + position[i] + weights.token_type_embedding[i];
    }
  }
  add_and_layer_norm_rows(x.data(), nullptr, n, weights.embedding_norm_weight,
                    weights.embedding_norm_bias, config.layer_norm_eps);

  std::vector<float> qkv(n * 3 * hidden);
  std::vector<float> scores(n * n);
  std::vector<float> context(n * hidden);
  std::vector<float> projected(n * hidden);
  std::vector<float> intermediate(n * inner);
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_size));
  const int rows = static_cast<int>(n);
  const int qkv_stride = static_cast<int>(3 * hidden);

  for (const BertLayerWeights& layer : weights.layers) {
    linear(x.data(), n, hidden, layer.qkv_weight, layer.qkv_bias, qkv.data());
    for (std::size_t h = 0; h < heads; ++h) {
      const float* query = qkv.data() + h * head_size;
      const float* key = query + hidden;
      const float* value = key + hidden;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, rows, static_cast<int>(head_size),
                  scale, query, qkv_stride, key, qkv_stride, 0.0f, scores.data(), rows);
      softmax_rows_in_place(scores.data(), n, n);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, static_cast<int>(head_size),
                  rows, 1.0f, scores.data(), rows, value, qkv_stride, 0.0f,
                  context.data() + h * head_size, static_cast<int>(hidden));
    }
    linear(context.data(), n, hidden, layer.attention_output_weight, layer.attention_output_bias,
           projected.data());
    add_and_layer_norm_rows(x.data(), projected.data(), n, layer.attention_norm_weight,
                      layer.attention_norm_bias, config.layer_norm_eps);
    linear(x.data(), n, hidden, layer.intermediate_weight, layer.intermediate_bias,
           intermediate.data());
    gelu_in_place(intermediate);
    linear(intermediate.data(), n, inner, layer.output_weight, layer.output_bias, projected.data());
    add_and_layer_norm_rows(x.data(), projected.data(), n, layer.output_norm_weight,
                      layer.output_norm_bias, config.layer_norm_eps);
  }

  std::vector<float> pooled(hidden, 0.0f);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t i = 0; i < hidden; ++i) pooled[i] += x[t * hidden + i];
  }
  double norm = 0;
  for (float v : pooled) norm += static_cast<double>(v) * v;
  // The mean's 1/n factor cancels in the normalisation.
  const float inverse = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
  for (float& v : pooled) v *= inverse;
  return pooled;
}

}  // namespace ostrivane
