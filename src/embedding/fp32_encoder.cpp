#include "embedding/fp32_encoder.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "embedding/vector_kernels.h"

namespace ostrivane {
namespace {

using Fp32Weights = BertWeights<std::vector<float>, std::vector<float>>;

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

class Fp32Encoder final : public BertEncoder {
 public:
  explicit Fp32Encoder(Fp32Weights weights) : weights_(std::move(weights)) {}

  std::string name() const override { return "fp32 (OpenBLAS sgemm)"; }

  std::vector<std::vector<float>> encode(std::span<const EncoderSequence> batch,
                                         Readout readout) const override;

 private:
  Fp32Weights weights_;
};

std::vector<std::vector<float>> Fp32Encoder::encode(std::span<const EncoderSequence> batch,
                                                      Readout readout) const {
  const BertConfig& config = weights_.config;
  check_batch(config, batch);
  const std::size_t hidden = config.hidden_size;
  const std::size_t heads = config.num_attention_heads;
  const std::size_t head_size = hidden / heads;
  const std::size_t inner = config.intermediate_size;
  std::size_t n = 0;  // rows of the whole batch
  std::size_t longest = 0;
  for (const EncoderSequence& sequence : batch) {
    n += sequence.ids.size();
    longest = std::max(longest, sequence.ids.size());
  }

  std::vector<float> x(n * hidden);
  for (std::size_t s = 0, first = 0; s < batch.size(); first += batch[s].ids.size(), ++s) {
    embed_tokens(weights_, batch[s], [&](TokenId id, float* row) {
      std::memcpy(row, weights_.word_embeddings.data() + static_cast<std::size_t>(id) * hidden,
                  hidden * sizeof(float));
    }, x.data() + first * hidden);
  }

  std::vector<float> qkv(n * 3 * hidden);
  std::vector<float> scores(longest * longest);
  std::vector<float> context(n * hidden);
  std::vector<float> projected(n * hidden);
  std::vector<float> intermediate(n * inner);
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_size));
  const int qkv_stride = static_cast<int>(3 * hidden);

  for (const BertLayerWeights<std::vector<float>>& layer : weights_.layers) {
    linear(x.data(), n, hidden, layer.qkv_weight, layer.qkv_bias, qkv.data());
    for (std::size_t s = 0, first = 0; s < batch.size(); first += batch[s].ids.size(), ++s) {
      const int rows = static_cast<int>(batch[s].ids.size());
      for (std::size_t h = 0; h < heads; ++h) {
        const float* query = qkv.data() + first * 3 * hidden + h * head_size;
        const float* key = query + hidden;
        const float* value = key + hidden;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, rows,
                    static_cast<int>(head_size), scale, query, qkv_stride, key, qkv_stride, 0.0f,
                    scores.data(), rows);
        softmax_rows_in_place(scores.data(), batch[s].ids.size(), batch[s].ids.size());
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, static_cast<int>(head_size),
                    rows, 1.0f, scores.data(), rows, value, qkv_stride, 0.0f,
                    context.data() + first * hidden + h * head_size, static_cast<int>(hidden));
      }
    }
    linear(context.data(), n, hidden, layer.attention_output_weight, layer.attention_output_bias,
           projected.data());
    add_and_layer_norm_rows(x.data(), projected.data(), n, layer.attention_norm_weight,
                            layer.attention_norm_bias, config.layer_norm_eps);
    linear(x.data(), n, hidden, layer.intermediate_weight, layer.intermediate_bias,
           intermediate.data());
    gelu_in_place(intermediate);
    linear(intermediate.data(), n, inner, layer.output_weight, layer.output_bias,
           projected.data());
    add_and_layer_norm_rows(x.data(), projected.data(), n, layer.output_norm_weight,
                            layer.output_norm_bias, config.layer_norm_eps);
  }

  std::vector<std::vector<float>> embeddings;
  for (std::size_t s = 0, first = 0; s < batch.size(); first += batch[s].ids.size(), ++s) {
    embeddings.push_back(read_out(readout, x.data() + first * hidden, batch[s].ids.size(), hidden));
  }
  return embeddings;
}

}  // namespace

std::unique_ptr<BertEncoder> make_fp32_encoder(const BertConfig& config,
                                               const std::filesystem::path& file,
                                               std::string_view prefix) {
  auto matrix = [](std::vector<float> values, std::size_t, std::size_t) { return values; };
  auto table = [](const SafetensorsFile& tensors, std::string_view name,
                  const std::vector<std::int64_t>& shape) { return tensors.read_f32(name, shape); };
  return std::make_unique<Fp32Encoder>(
      read_bert_weights<std::vector<float>, std::vector<float>>(config, file, prefix, matrix,
                                                                 table));
}

}  // namespace ostrivane
