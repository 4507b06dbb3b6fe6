// The arithmetic a model of src/embedding runs on, and the encoder it picks for it.

#ifndef OSTRIVANE_EMBEDDING_PRECISION_H_
#define OSTRIVANE_EMBEDDING_PRECISION_H_

#include <filesystem>
#include <memory>
#include <string_view>

#include "embedding/bert_encoder.h"
#include "embedding/bert_weights.h"

namespace ostrivane {

// The arithmetic a model runs on.
enum class Precision {
  // The fastest kind the processor offers among those that keep every
  // embedding within cosine 0.999 of fp32's: bf16 on AMX tiles where oneDNN
  // has them, fp32 elsewhere.
  FASTEST,
  // Single precision throughout: the reference, on any x86-64 processor.
  FP32,
};

// The encoder of `precision` over the weights of `file`, their names after
// `prefix` (read_bert_weights): the AMX bf16 encoder for FASTEST where oneDNN
// offers it, the fp32 encoder otherwise. Throws ModelLoadError naming the
// file and the tensor at fault.
std::unique_ptr<const BertEncoder> make_encoder(const BertConfig& config,
                                                const std::filesystem::path& file,
                                                std::string_view prefix, Precision precision);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_PRECISION_H_
