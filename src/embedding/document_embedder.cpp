#include "embedding/document_embedder.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "base/usable_cores.h"

namespace ostrivane {

void DocumentEmbedder::Turns::acquire(bool query) {
  std::unique_lock lock(mutex_);
  if (query) ++waiting_queries_;
  changed_.wait(lock, [&] { return free_ > 0 && (query || waiting_queries_ == 0); });
  if (query) --waiting_queries_;
  --free_;
}

void DocumentEmbedder::Turns::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  changed_.notify_all();
}

DocumentEmbedder::DocumentEmbedder(std::shared_ptr<const EmbeddingModel> model)
    : model_(std::move(model)),
      cores_(usable_cores()),
      turns_(cores_) {
  if (!model_) throw std::invalid_argument("DocumentEmbedder needs a model");
  sentence_enders_ = sentence_enders(model_->tokenizer());
}

void DocumentEmbedder::embed_batch(const std::vector<TokenId>& pieces,
                                   const std::vector<PieceRange>& plan, std::size_t first,
                                   std::size_t last, float* out) const {
  const WordPieceTokenizer& tokenizer = model_->tokenizer();
  std::vector<std::vector<TokenId>> sequences;
  sequences.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    std::vector<TokenId>& ids = sequences.emplace_back();
    ids.reserve(plan[i].end - plan[i].begin + 2);
    ids.push_back(tokenizer.cls_id());
    ids.insert(ids.end(), pieces.begin() + plan[i].begin, pieces.begin() + plan[i].end);
    ids.push_back(tokenizer.sep_id());
  }
  // One turn is one core: the batch runs on this thread alone.
  for (const std::vector<float>& row : model_->embed_pieces(sequences, 1)) {
    out = std::copy(row.begin(), row.end(), out);
  }
}

std::vector<float> DocumentEmbedder::embed_document(std::string_view text,
                                                    std::string_view title) const {
  const WordPieceTokenizer& tokenizer = model_->tokenizer();
  std::vector<TokenId> pieces = tokenizer.pieces(text);
  std::vector<PieceRange> plan =
      plan_windows(pieces.size(), sentence_starts(pieces, sentence_enders_));
  if (!title.empty()) {
    // The title is one more window, cut as the opening is, over its own
    // pieces put after the document's.
    const std::vector<TokenId> title_pieces = tokenizer.pieces(title);
    const std::size_t begin = pieces.size();
    pieces.insert(pieces.end(), title_pieces.begin(), title_pieces.end());
    plan.push_back({begin, std::min(pieces.size(), begin + OPENING_PIECES)});
  }
  const std::size_t d = dimension();
  std::vector<float> rows(plan.size() * d);
  const std::size_t batches = (plan.size() + WINDOWS_PER_BATCH - 1) / WINDOWS_PER_BATCH;

  // Batches are taken in turn by the caller and its helpers; each batch waits
  // for a turn of its own, so queries get in between batches.
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    for (std::size_t batch; (batch = next.fetch_add(1)) < batches;) {
      const std::size_t first = batch * WINDOWS_PER_BATCH;
      const std::size_t last = std::min(plan.size(), first + WINDOWS_PER_BATCH);
      turns_.acquire(false);
      try {
        embed_batch(pieces, plan, first, last, rows.data() + first * d);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = batches;
      }
      turns_.release();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t h = 1; h < std::min(cores_, batches); ++h) helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
  return rows;
}

std::vector<PieceSpan> DocumentEmbedder::window_spans(std::string_view text) const {
  const LocatedPieces located = model_->tokenizer().located_pieces(text);
  const std::vector<PieceRange> plan =
      plan_windows(located.ids.size(), sentence_starts(located.ids, sentence_enders_));
  return ostrivane::window_spans(plan, located.spans);
}

std::vector<float> DocumentEmbedder::embed_query(std::string_view text) const {
  turns_.acquire(true);
  try {
    std::vector<float> embedding = model_->embed(text);
    turns_.release();
    return embedding;
  } catch (...) {
    turns_.release();
    throw;
  }
}

}  // namespace ostrivane
