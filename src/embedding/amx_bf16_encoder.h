// The BERT encoder on AMX tiles: bfloat16 matrix products through oneDNN.

#ifndef OSTRIVANE_EMBEDDING_AMX_BF16_ENCODER_H_
#define OSTRIVANE_EMBEDDING_AMX_BF16_ENCODER_H_

#include <filesystem>
#include <memory>
#include <string_view>

#include "embedding/bert_encoder.h"

namespace ostrivane {

// The encoder on AMX tiles: matrix products in bfloat16 with fp32
// accumulation, by oneDNN's AMX kernels; layer norms, softmax and the
// residual stream stay in fp32. Weights are converted once, here, and kept in
// bf16 only (about 34 MB for MiniLM-L6, the word-embedding table included).
// The sequences of a batch are padded to the longest, rounded up to a
// multiple of 16 rows, and the padding is masked out of attention and
// pooling.
//
// Returns null, having read no weights, when oneDNN offers no AMX kernel on
// this processor (or DNNL_MAX_CPU_ISA, oneDNN's own variable, rules it out).
// Otherwise reads config-checked weights from `file`, their names after
// `prefix` (read_bert_weights); throws ModelLoadError naming the file and the
// tensor at fault.
std::unique_ptr<BertEncoder> make_amx_bf16_encoder(const BertConfig& config,
                                                   const std::filesystem::path& file,
                                                   std::string_view prefix);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_AMX_BF16_ENCODER_H_
