// libFuzzer harness for the WordPiece tokeniser over the real vocabulary: any
// byte string must encode without crashing into at most 256 ids, all inside
// the vocabulary, starting with [CLS] and ending with [SEP], and its pieces
// without the cut must begin with the ids between those two markers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tokenizer/wordpiece_tokenizer.h"

namespace {

constexpr std::size_t MAX_PIECES = 256;

const ostrivane::WordPieceTokenizer& tokenizer() {
  static const ostrivane::WordPieceTokenizer instance(
      ostrivane::read_vocabulary(std::filesystem::path(OSTRIVANE_MODEL_DIR) / "vocab.txt"),
      MAX_PIECES);
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto& encoder = tokenizer();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = encoder.encode(text);
  if (ids.size() < 2 || ids.size() > MAX_PIECES) std::abort();
  if (ids.front() != encoder.cls_id() || ids.back() != encoder.sep_id()) std::abort();
  for (const ostrivane::TokenId id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= encoder.vocabulary_size()) std::abort();
  }
  const auto pieces = encoder.pieces(text);
  if (pieces.size() < ids.size() - 2 || !std::equal(ids.begin() + 1, ids.end() - 1, pieces.begin())) {
    std::abort();
  }
  return 0;
}
