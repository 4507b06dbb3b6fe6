#include "embedding/precision.h"

#include "embedding/amx_bf16_encoder.h"
#include "embedding/fp32_encoder.h"

namespace ostrivane {

std::unique_ptr<const BertEncoder> make_encoder(const BertConfig& config,
                                                const std::filesystem::path& file,
                                                std::string_view prefix, Precision precision) {
  if (precision == Precision::FASTEST) {
    if (auto encoder = make_amx_bf16_encoder(config, file, prefix)) return encoder;
  }
  return make_fp32_encoder(config, file, prefix);
}

}  // namespace ostrivane
