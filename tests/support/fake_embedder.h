// A stand-in for the model's Embedder, for the tests of the store that hand it vectors of their
// own and need no meaning: deterministic, instant, and no model to load.

#ifndef OSTRIVANE_SUPPORT_FAKE_EMBEDDER_H_
#define OSTRIVANE_SUPPORT_FAKE_EMBEDDER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/embedder.h"

namespace ostrivane::testing {

// Embeds a text as one window, the whole of it: a unit vector drawn from a generator seeded by
// the text's bytes, so that equal texts embed equal and two different texts nearly orthogonally.
// A title is one more window, as the Embedder contract says. Thread-safe.
class FakeEmbedder final : public Embedder {
 public:
  // The model's dimension, so that tests may hand in vectors of either.
  static constexpr std::size_t DIMENSION = 384;

  const std::string& model_name() const override;  // "fake-embedder"
  std::size_t dimension() const override { return DIMENSION; }
  std::vector<float> embed_document(std::string_view text, std::string_view title) const override;
  std::vector<PieceSpan> window_spans(std::string_view text) const override;
  std::vector<float> embed_query(std::string_view text) const override;
};

// One FakeEmbedder for the whole test program.
const std::shared_ptr<const FakeEmbedder>& fake_embedder();

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_FAKE_EMBEDDER_H_
