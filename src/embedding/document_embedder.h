// DocumentEmbedder: the model's Embedder, which embeds documents as their windows and queries as
// one text, sharing the process's cores among every caller.

#ifndef OSTRIVANE_EMBEDDING_DOCUMENT_EMBEDDER_H_
#define OSTRIVANE_EMBEDDING_DOCUMENT_EMBEDDER_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "embedding/embedder.h"
#include "embedding/embedding_model.h"
#include "embedding/text_windows.h"

namespace ostrivane {

// Windows embedded in one turn on a core (one batch): two, which the model
// encodes in one pass of 512 pieces, the most it puts in one product. More
// would gain nothing per window, share a conversation's windows less evenly
// between the cores, and make a query wait longer for a core.
inline constexpr std::size_t WINDOWS_PER_BATCH = 2;

// Embeds whole documents as their windows (plan_windows, over the sentences
// that sentence_starts finds) and queries as one text, sharing the cores the
// process may use (base/usable_cores.h) among all callers.
//
// Every pass of the model takes one of as many turns as there are usable
// cores, so concurrent callers never run more passes at once than there are
// cores. A query's turn comes before any waiting document batch: a search
// waits for at most one batch of another caller's document, however long
// that document is. A long document's batches run on up to all cores at
// once, in the calling thread and helpers it starts.
//
// The Embedder of the model. Thread-safe; shares the model, which must not be null.
class DocumentEmbedder final : public Embedder {
 public:
  explicit DocumentEmbedder(std::shared_ptr<const EmbeddingModel> model);

  DocumentEmbedder(const DocumentEmbedder&) = delete;
  DocumentEmbedder& operator=(const DocumentEmbedder&) = delete;

  // The model's name (EmbeddingModel::name()).
  const std::string& model_name() const override { return model_->name(); }

  // Number of floats in one embedding.
  std::size_t dimension() const override { return model_->dimension(); }

  // The embeddings of the windows of `text`, row after row (windows ×
  // dimension() floats), in the order of plan_windows, then, when `title` is
  // not empty, one more row: model.embed(title). The first row equals
  // model.embed(text). Costs one model pass per window, at most MAX_WINDOWS
  // (about 36 for 2,000 words) and the title's, after tokenising the whole
  // text (linear in its length).
  std::vector<float> embed_document(std::string_view text,
                                    std::string_view title = {}) const override;

  // Where the windows of `text` that embed_document() embeds lie in it, in
  // the same order: code points [begin, end) (see window_spans()); the
  // title's window, when there is one, comes after these. Linear in the
  // length of the text; runs no model pass.
  std::vector<PieceSpan> window_spans(std::string_view text) const override;

  // model.embed(text), in a turn that goes before document batches.
  std::vector<float> embed_query(std::string_view text) const override;

 private:
  // Counting semaphore over the cores, with waiting queries served first.
  class Turns {
   public:
    explicit Turns(std::size_t cores) : free_(cores) {}
    void acquire(bool query);
    void release();

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t free_;
    std::size_t waiting_queries_ = 0;
  };

  // Embeds the windows [first, last) of `plan` over `pieces` into `out`.
  void embed_batch(const std::vector<TokenId>& pieces, const std::vector<PieceRange>& plan,
                   std::size_t first, std::size_t last, float* out) const;

  const std::shared_ptr<const EmbeddingModel> model_;
  const std::size_t cores_;
  std::vector<TokenId> sentence_enders_;
  mutable Turns turns_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_DOCUMENT_EMBEDDER_H_
