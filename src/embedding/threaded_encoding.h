// A batch of sequences encoded on several threads at once, in groups the encoder runs fast.

#ifndef OSTRIVANE_EMBEDDING_THREADED_ENCODING_H_
#define OSTRIVANE_EMBEDDING_THREADED_ENCODING_H_

#include <cstddef>
#include <span>
#include <vector>

#include "embedding/bert_encoder.h"

namespace ostrivane {

// What encoder.encode(batch, readout) returns, in the order of `batch`, computed so: the batch is
// cut into `threads` consecutive parts of about equal pieces, encoded at once on the calling
// thread and threads - 1 started for the call; each part goes through the encoder in groups of
// consecutive sequences of up to 512 pieces (one longer sequence alone), one matrix product per
// layer for each group. Returns when all parts are done. Results are the same whatever the number
// of threads (on the bf16 path: within float rounding).
// Requires threads >= 1 and what check_batch(config, batch) checks, `config` being the encoder's;
// throws std::invalid_argument otherwise, before any work. Passes on what the encoder throws. An
// empty batch gives an empty result. Thread-safe as the encoder is.
std::vector<std::vector<float>> encode_on_threads(const BertEncoder& encoder,
                                                  const BertConfig& config,
                                                  std::span<const EncoderSequence> batch,
                                                  Readout readout, std::size_t threads);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_THREADED_ENCODING_H_
