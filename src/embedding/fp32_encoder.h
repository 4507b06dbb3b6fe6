// The BERT encoder in single precision on OpenBLAS: the reference, on any x86-64 processor.

#ifndef OSTRIVANE_EMBEDDING_FP32_ENCODER_H_
#define OSTRIVANE_EMBEDDING_FP32_ENCODER_H_

#include <filesystem>
#include <memory>
#include <string_view>

#include "embedding/bert_encoder.h"

namespace ostrivane {

// The reference encoder: single-precision arithmetic throughout, matrix
// products by OpenBLAS, weights kept as fp32 (about 90 MB for MiniLM-L6).
// Runs on any x86-64 processor. Sequences of a batch are packed one after
// another without padding.
// Reads config-checked weights from `file`, their names after `prefix`
// (read_bert_weights); throws ModelLoadError naming the file and the tensor at
// fault.
std::unique_ptr<BertEncoder> make_fp32_encoder(const BertConfig& config,
                                               const std::filesystem::path& file,
                                               std::string_view prefix);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_FP32_ENCODER_H_
