// Time to embed texts of 16, 128 and 256 pieces, [CLS] and [SEP] included,
// with the GFLOP/s the encoder's matrix products reach (over wall-clock
// time). With 2 threads the figures are those of concurrent callers: time per
// embedding amortised over both, and their combined GFLOP/s.
// Also the time to embed a megabyte of text, which is cut to 256 pieces.

#include <benchmark/benchmark.h>

#include <string>

#include "embedding/embedding_model.h"
#include "support/model.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {
namespace {

const std::filesystem::path MODEL_DIR = testing::model_directory();

const EmbeddingModel& model() { return *testing::shared_model(); }

// A chat-like text of exactly `pieces` pieces, markers included.
std::string text_of(std::size_t pieces) {
  static const char* const WORDS[] = {"the", "meeting", "about", "our", "new", "database",
                                       "table", "was", "moved", "to", "next", "friday",
                                       "because", "several", "people", "are", "away"};
  static const WordPieceTokenizer tokenizer(read_vocabulary(MODEL_DIR / "vocab.txt"), 512);
  std::string text;
  for (std::size_t i = 0; i + 2 < pieces; ++i) {
    text += WORDS[i % std::size(WORDS)];
    text += ' ';
  }
  if (tokenizer.encode(text).size() != pieces) throw std::logic_error("the words are not one piece each");
  return text;
}

// Multiply-adds of the encoder for n pieces, counted as two operations each.
double encoder_flops(double n) {
  const double hidden = 384, inner = 1536, layers = 6;
  return layers * (n * (8 * hidden * hidden + 4 * hidden * inner) + 4 * n * n * hidden);
}

void BM_Embed(benchmark::State& state) {
  const std::size_t pieces = static_cast<std::size_t>(state.range(0));
  const std::string text = text_of(pieces);
  const EmbeddingModel& embedder = model();
  for (auto _ : state) benchmark::DoNotOptimize(embedder.embed(text));
  // Every thread reports the counter and the reports are summed, hence the
  // average over threads: the result is all threads' work over wall-clock time.
  state.counters["GFLOP/s"] = benchmark::Counter(
      encoder_flops(static_cast<double>(pieces)) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kAvgThreads);
}

void BM_EmbedMegabyte(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += text_of(256);
  const EmbeddingModel& embedder = model();
  for (auto _ : state) benchmark::DoNotOptimize(embedder.embed(text));
}

BENCHMARK(BM_Embed)->Arg(16)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Embed)->Arg(256)->Threads(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbedMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrivane

