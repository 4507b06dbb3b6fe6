// Embedder: what turns texts into the unit-length embeddings that a store searches, a document
// as its windows, a query as one; the interface the vector store embeds through
// (DocumentEmbedder is the model's; tests hand in a fake of their own).

#ifndef OSTRIVANE_EMBEDDING_EMBEDDER_H_
#define OSTRIVANE_EMBEDDING_EMBEDDER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/text_windows.h"

namespace ostrivane {

// Implementations are thread-safe: any number of threads may call any member at once.
class Embedder {
 public:
  virtual ~Embedder() = default;

  // The name of the model that makes the embeddings. A store keeps it with the vectors, and
  // vectors of two models are never compared: two embedders give the same name only when their
  // embeddings may be.
  virtual const std::string& model_name() const = 0;

  // Number of floats in one embedding. Never changes.
  virtual std::size_t dimension() const = 0;

  // The embeddings of the windows of `text`, row after row (one or more rows of dimension()
  // floats, each L2-normalised), the first being that of its opening; then, when `title` is not
  // empty, one more row, embed_query(title).
  virtual std::vector<float> embed_document(std::string_view text,
                                            std::string_view title) const = 0;

  // Where the windows of `text` that embed_document() embeds lie in it, in the same order: code
  // points [begin, end). Runs no model pass.
  virtual std::vector<PieceSpan> window_spans(std::string_view text) const = 0;

  // The embedding of `text` as one piece, dimension() floats, L2-normalised.
  virtual std::vector<float> embed_query(std::string_view text) const = 0;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_EMBEDDER_H_
