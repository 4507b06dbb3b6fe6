#include "embedding/amx_bf16_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <oneapi/dnnl/dnnl.hpp>
#include <stdexcept>
#include <utility>

#include "embedding/vector_kernels.h"

// oneDNN runs its kernels on libgomp's OpenMP teams. This one function of it
// is declared here, not taken from <omp.h>, which only GCC's own include
// directory holds and which other compilers do not see.
extern "C" void omp_set_num_threads(int threads);

namespace ostrivane {
namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using Type = memory::data_type;
using Bf16Weights = BertWeights<memory, std::vector<std::uint16_t>>;

// Padded sequence lengths are multiples of the 16 rows of an AMX tile.
constexpr std::size_t ROW_BLOCK = 16;
// Attention runs on this many heads at a time (on their greatest common
// divisor with the model's heads, so that groups split the heads evenly), so
// that their fp32 scores for 256 pieces, 1 MiB, stay in the core's L2 cache
// until the softmax reads them.
constexpr std::size_t HEADS_AT_ONCE = 4;
// Plans kept for reuse, one per batch shape; past this many they are dropped.
constexpr std::size_t MAX_PLANS = 64;

memory::dim dim(std::size_t value) { return static_cast<memory::dim>(value); }

// Buffers start on a cache line: AMX tile loads and stores that straddle two
// lines run at about half speed, and malloc's large blocks start 16 bytes in.
constexpr std::align_val_t CACHE_LINE{64};

struct AlignedDelete {
  void operator()(void* p) const { ::operator delete[](p, CACHE_LINE); }
};

template <typename T>
using Buffer = std::unique_ptr<T[], AlignedDelete>;

// `count` values, left unset.
template <typename T>
Buffer<T> buffer(std::size_t count) {
  return Buffer<T>(static_cast<T*>(::operator new[](count * sizeof(T), CACHE_LINE)));
}

// The kind of product a linear layer computes: what its output feeds.
enum class Output { BF16, F32, BF16_GELU };

// `rows` x `depth` bf16 input times the transposed [cols][depth] weight, plus
// bias. The weights' layout is left to oneDNN, which picks the one its kernel
// reads fastest (it depends only on depth and cols, which the plans check).
dnnl::matmul::primitive_desc linear_desc(const dnnl::engine& engine, std::size_t rows,
                                         std::size_t depth, std::size_t cols, Output output) {
  const memory::desc src({dim(rows), dim(depth)}, Type::bf16, Tag::ab);
  const memory::desc weights({dim(depth), dim(cols)}, Type::bf16, Tag::any);
  const memory::desc bias({1, dim(cols)}, Type::f32, Tag::ab);
  const memory::desc dst({dim(rows), dim(cols)}, output == Output::F32 ? Type::f32 : Type::bf16,
                         Tag::ab);
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (output == Output::BF16_GELU) {
    dnnl::post_ops ops;
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    attr.set_post_ops(ops);
  }
  return {dnnl::matmul::desc(src, weights, bias, dst), attr, engine};
}

// heads batched products of [rows][depth] by [depth][cols] matrices, scaled.
// The right-hand matrices are stored as `weights_tag` says: abc as they are
// read, acb transposed ([cols][depth] each).
dnnl::matmul::primitive_desc batched_desc(const dnnl::engine& engine, std::size_t heads,
                                          std::size_t rows, std::size_t depth, std::size_t cols,
                                          Tag weights_tag, Type dst_type, float scale) {
  const memory::desc src({dim(heads), dim(rows), dim(depth)}, Type::bf16, Tag::abc);
  const memory::desc weights({dim(heads), dim(depth), dim(cols)}, Type::bf16, weights_tag);
  const memory::desc dst({dim(heads), dim(rows), dim(cols)}, dst_type, Tag::abc);
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (scale != 1.0f) attr.set_output_scales(0, {scale});
  return {dnnl::matmul::desc(src, weights, dst), attr, engine};
}

// A matrix product, described and compiled.
struct Product {
  explicit Product(dnnl::matmul::primitive_desc product_desc)
      : desc(std::move(product_desc)), primitive(desc) {}
  dnnl::matmul::primitive_desc desc;
  dnnl::matmul primitive;
};

// The products for one batch shape: so many rows in all, sequences padded to
// so many. Executing them concurrently is safe, each caller bringing its own
// scratchpad.
struct Plan {
  Product qkv, attention_output, intermediate, output, scores, context;
  std::size_t scratchpad_bytes = 0;
};

class AmxBf16Encoder final : public BertEncoder {
 public:
  AmxBf16Encoder(dnnl::engine engine, std::string kernel, Bf16Weights weights)
      : engine_(std::move(engine)), kernel_(std::move(kernel)), weights_(std::move(weights)) {}

  std::string name() const override { return "bf16 on AMX (oneDNN " + kernel_ + ")"; }

  std::vector<std::vector<float>> encode(std::span<const EncoderSequence> batch,
                                         Readout readout) const override;

 private:
  std::shared_ptr<const Plan> plan_for(std::size_t rows, std::size_t length) const;
  void linear(dnnl::stream& stream, const Product& product, const void* in,
              const memory& weight, const std::vector<float>& bias, void* out,
              void* scratchpad) const;

  dnnl::engine engine_;
  std::string kernel_;
  Bf16Weights weights_;
  mutable std::mutex plans_mutex_;
  mutable std::map<std::pair<std::size_t, std::size_t>, std::shared_ptr<const Plan>> plans_;
};

std::shared_ptr<const Plan> AmxBf16Encoder::plan_for(std::size_t rows, std::size_t length) const {
  const std::pair key(rows, length);
  {
    const std::lock_guard lock(plans_mutex_);
    const auto found = plans_.find(key);
    if (found != plans_.end()) return found->second;
  }
  const BertConfig& config = weights_.config;
  const std::size_t hidden = config.hidden_size;
  const std::size_t heads = config.num_attention_heads;
  const std::size_t head_size = hidden / heads;
  const std::size_t inner = config.intermediate_size;
  const std::size_t group = std::gcd(heads, HEADS_AT_ONCE);
  auto plan = std::make_shared<Plan>(Plan{
      Product(linear_desc(engine_, rows, hidden, 3 * hidden, Output::BF16)),
      Product(linear_desc(engine_, rows, hidden, hidden, Output::F32)),
      Product(linear_desc(engine_, rows, hidden, inner, Output::BF16_GELU)),
      Product(linear_desc(engine_, rows, inner, hidden, Output::F32)),
      // Keys are stored as queries are, one row per piece, and read
      // transposed, which oneDNN's AMX kernel takes at no cost.
      Product(batched_desc(engine_, group, length, head_size, length, Tag::acb, Type::f32,
                           1.0f / std::sqrt(static_cast<float>(head_size)))),
      Product(batched_desc(engine_, group, length, length, head_size, Tag::abc, Type::bf16,
                           1.0f))});
  const BertLayerWeights<memory>& layer = weights_.layers.front();
  if (plan->qkv.desc.weights_desc() != layer.qkv_weight.get_desc() ||
      plan->attention_output.desc.weights_desc() != layer.attention_output_weight.get_desc() ||
      plan->intermediate.desc.weights_desc() != layer.intermediate_weight.get_desc() ||
      plan->output.desc.weights_desc() != layer.output_weight.get_desc()) {
    throw std::logic_error("oneDNN wants another weight layout for " + std::to_string(rows) +
                           " rows than the one the weights were converted to");
  }
  for (const Product* product : {&plan->qkv, &plan->attention_output, &plan->intermediate,
                                  &plan->output, &plan->scores, &plan->context}) {
    plan->scratchpad_bytes =
        std::max(plan->scratchpad_bytes, product->desc.scratchpad_desc().get_size());
  }
  const std::lock_guard lock(plans_mutex_);
  if (plans_.size() >= MAX_PLANS) plans_.clear();
  plans_.emplace(key, plan);
  return plan;
}

void AmxBf16Encoder::linear(dnnl::stream& stream, const Product& product, const void* in,
                            const memory& weight, const std::vector<float>& bias, void* out,
                            void* scratchpad) const {
  const dnnl::matmul::primitive_desc& desc = product.desc;
  // oneDNN takes every buffer as writable; it only reads the inputs.
  product.primitive.execute(
      stream, {{DNNL_ARG_SRC, memory(desc.src_desc(), engine_, const_cast<void*>(in))},
               {DNNL_ARG_WEIGHTS, weight},
               {DNNL_ARG_BIAS, memory(desc.bias_desc(), engine_,
                                      const_cast<float*>(bias.data()))},
               {DNNL_ARG_DST, memory(desc.dst_desc(), engine_, out)},
               {DNNL_ARG_SCRATCHPAD, memory(desc.scratchpad_desc(), engine_, scratchpad)}});
}

std::vector<std::vector<float>> AmxBf16Encoder::encode(std::span<const EncoderSequence> batch,
                                                      Readout readout) const {
  const BertConfig& config = weights_.config;
  check_batch(config, batch);
  if (batch.empty()) return {};
  // oneDNN runs each product on the caller's OpenMP team; one thread per
  // caller lets concurrent callers share the cores without oversubscribing.
  omp_set_num_threads(1);
  const std::size_t hidden = config.hidden_size;
  const std::size_t heads = config.num_attention_heads;
  const std::size_t head_size = hidden / heads;
  const std::size_t inner = config.intermediate_size;
  std::size_t longest = 0;
  for (const EncoderSequence& sequence : batch) longest = std::max(longest, sequence.ids.size());
  const std::size_t length =
      std::min((longest + ROW_BLOCK - 1) / ROW_BLOCK * ROW_BLOCK, config.max_position_embeddings);
  const std::size_t rows = batch.size() * length;
  const std::shared_ptr<const Plan> plan = plan_for(rows, length);

  // Padding rows start as zeros and stay finite; nothing reads them back.
  // The other buffers are written before they are read, so left unset.
  std::vector<float> x(rows * hidden, 0.0f);
  const auto x_bf16 = buffer<std::uint16_t>(rows * hidden);
  const auto qkv = buffer<std::uint16_t>(rows * 3 * hidden);
  const auto query = buffer<std::uint16_t>(heads * length * head_size);
  const auto key = buffer<std::uint16_t>(heads * length * head_size);
  const auto value = buffer<std::uint16_t>(heads * length * head_size);
  const auto head_context = buffer<std::uint16_t>(heads * length * head_size);
  const std::size_t group = std::gcd(heads, HEADS_AT_ONCE);
  const auto scores = buffer<float>(group * length * length);
  const auto probabilities = buffer<std::uint16_t>(group * length * length);
  const auto context = buffer<std::uint16_t>(rows * hidden);
  const auto projected = buffer<float>(rows * hidden);
  const auto intermediate = buffer<std::uint16_t>(rows * inner);
  const auto scratchpad = buffer<std::byte>(plan->scratchpad_bytes);

  for (std::size_t s = 0; s < batch.size(); ++s) {
    embed_tokens(weights_, batch[s], [&](TokenId id, float* row) {
      widen_from_bf16({weights_.word_embeddings.data() + static_cast<std::size_t>(id) * hidden,
                       hidden}, row);
    }, x.data() + s * length * hidden);
  }
  narrow_to_bf16(x, x_bf16.get());

  dnnl::stream stream(engine_);
  auto batched = [&](const Product& product, void* src, void* weights, void* dst) {
    const dnnl::matmul::primitive_desc& desc = product.desc;
    product.primitive.execute(stream,
                    {{DNNL_ARG_SRC, memory(desc.src_desc(), engine_, src)},
                     {DNNL_ARG_WEIGHTS, memory(desc.weights_desc(), engine_, weights)},
                     {DNNL_ARG_DST, memory(desc.dst_desc(), engine_, dst)},
                     {DNNL_ARG_SCRATCHPAD,
                      memory(desc.scratchpad_desc(), engine_, scratchpad.get())}});
  };
  for (const BertLayerWeights<memory>& layer : weights_.layers) {
    linear(stream, plan->qkv, x_bf16.get(), layer.qkv_weight, layer.qkv_bias, qkv.get(),
           scratchpad.get());
    for (std::size_t s = 0; s < batch.size(); ++s) {
      // Heads apart: the layout oneDNN's AMX kernels take for batches.
      for (std::size_t t = 0; t < length; ++t) {
        const std::uint16_t* row = qkv.get() + (s * length + t) * 3 * hidden;
        for (std::size_t h = 0; h < heads; ++h) {
          const std::size_t at = (h * length + t) * head_size;
          std::copy_n(row + h * head_size, head_size, query.get() + at);
          std::copy_n(row + hidden + h * head_size, head_size, key.get() + at);
          std::copy_n(row + 2 * hidden + h * head_size, head_size, value.get() + at);
        }
      }
      for (std::size_t first = 0; first < heads; first += group) {
        const std::size_t offset = first * length * head_size;
        batched(plan->scores, query.get() + offset, key.get() + offset, scores.get());
        // Keys past the sequence's end are padding: they get no attention.
        const std::size_t n = batch[s].ids.size();
        softmax_rows_to_bf16(scores.get(), group * length, n, length, probabilities.get());
        batched(plan->context, probabilities.get(), value.get() + offset,
                head_context.get() + offset);
      }
      for (std::size_t t = 0; t < length; ++t) {
        std::uint16_t* row = context.get() + (s * length + t) * hidden;
        for (std::size_t h = 0; h < heads; ++h) {
          std::copy_n(head_context.get() + (h * length + t) * head_size, head_size,
                      row + h * head_size);
        }
      }
    }
    linear(stream, plan->attention_output, context.get(), layer.attention_output_weight,
           layer.attention_output_bias, projected.get(), scratchpad.get());
    add_and_layer_norm_rows(x.data(), projected.get(), rows, layer.attention_norm_weight,
                            layer.attention_norm_bias, config.layer_norm_eps);
    narrow_to_bf16(x, x_bf16.get());
    linear(stream, plan->intermediate, x_bf16.get(), layer.intermediate_weight,
           layer.intermediate_bias, intermediate.get(), scratchpad.get());
    linear(stream, plan->output, intermediate.get(), layer.output_weight, layer.output_bias,
           projected.get(), scratchpad.get());
    add_and_layer_norm_rows(x.data(), projected.get(), rows, layer.output_norm_weight,
                            layer.output_norm_bias, config.layer_norm_eps);
    narrow_to_bf16(x, x_bf16.get());
  }
  stream.wait();

  std::vector<std::vector<float>> embeddings;
  for (std::size_t s = 0; s < batch.size(); ++s) {
    embeddings.push_back(
        read_out(readout, x.data() + s * length * hidden, batch[s].ids.size(), hidden));
  }
  return embeddings;
}

// oneDNN 2.6 leaves AMX out unless asked, once, before its first primitive.
// DNNL_MAX_CPU_ISA, when set, is oneDNN's own cap and is left to rule.
void allow_amx() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("DNNL_MAX_CPU_ISA") == nullptr) {
      // Fails only when a primitive exists already; AMX then stays as oneDNN set it.
      dnnl_set_max_cpu_isa(dnnl_cpu_isa_avx512_core_amx);
    }
  });
}

}  // namespace

std::unique_ptr<BertEncoder> make_amx_bf16_encoder(const BertConfig& config,
                                                   const std::filesystem::path& file,
                                                   std::string_view prefix) {
  allow_amx();
  omp_set_num_threads(1);
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  const std::string kernel =
      linear_desc(engine, ROW_BLOCK, config.hidden_size, config.intermediate_size,
                  Output::BF16_GELU)
          .impl_info_str();
  if (kernel.find("amx") == std::string::npos) return nullptr;

  dnnl::stream stream(engine);
  auto matrix = [&](std::vector<float> values, std::size_t rows, std::size_t cols) {
    // The file's [rows][cols] is the product's [cols][rows] weight, transposed.
    memory source({{dim(cols), dim(rows)}, Type::f32, Tag::ba}, engine, values.data());
    // The layout does not depend on the product's output either; the plans check that too.
    memory converted(linear_desc(engine, ROW_BLOCK, cols, rows, Output::F32).weights_desc(),
                     engine);
    dnnl::reorder(source, converted).execute(stream, source, converted);
    stream.wait();
    return converted;
  };
  auto table = [](const SafetensorsFile& tensors, std::string_view name,
                  const std::vector<std::int64_t>& shape) {
    std::vector<std::uint16_t> values;
    tensors.read_f32_pieces(name, shape, [&](std::size_t offset, std::span<const float> piece) {
      // The shape has been checked against the file by now.
      if (offset == 0) values.resize(static_cast<std::size_t>(shape[0] * shape[1]));
      narrow_to_bf16(piece, values.data() + offset);
    });
    return values;
  };
  return std::make_unique<AmxBf16Encoder>(
      engine, kernel,
      read_bert_weights<memory, std::vector<std::uint16_t>>(config, file, prefix, matrix, table));
}

}  // namespace ostrivane
