// Time to embed texts of 16, 128 and 256 pieces, [CLS] and [SEP] included,
// on each path: the fastest the processor offers and the fp32 reference, with
// the GFLOP/s the encoder's matrix products reach (over wall-clock time).
// With 2 threads the figures are those of concurrent callers: time per
// embedding amortised over both, and their combined GFLOP/s.
// Then a batch of 12 windows of 256 pieces (a 2,000-word conversation) in one
// call, on one thread and on two. Also the time to embed a megabyte of text,
// which is cut to 256 pieces.
// The context printed first names each path's kernel, the processor's peak
// for its instruction set, and the cosine between its embeddings and fp32's.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <fstream>
#include <string>

#include "embedding/embedding_model.h"
#include "support/cosine.h"
#include "support/model.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {
namespace {

const std::filesystem::path MODEL_DIR = testing::model_directory();
constexpr std::size_t BATCH_WINDOWS = 12;

// Benchmarks take the path as their first argument.
const EmbeddingModel& model(std::int64_t path) {
  static const EmbeddingModel fastest(MODEL_DIR);
  static const EmbeddingModel fp32(MODEL_DIR, Precision::FP32);
  return path == 0 ? fastest : fp32;
}

// A chat-like text of exactly `pieces` pieces, markers included.
std::string text_of(std::size_t pieces) {
  static const char* const WORDS[] = {"the", "meeting", "about", "our", "new", "database",
                                      "table", "was", "moved", "to", "next", "friday",
                                      "because", "several", "people", "are", "away"};
  std::string text;
  for (std::size_t i = 0; i + 2 < pieces; ++i) {
    text += WORDS[i % std::size(WORDS)];
    text += ' ';
  }
  if (model(1).tokenizer().encode(text).size() != pieces) {
    throw std::logic_error("the words are not one piece each");
  }
  return text;
}

// Multiply-adds of the encoder for n pieces, counted as two operations each.
double encoder_flops(double n) {
  const double hidden = 384, inner = 1536, layers = 6;
  return layers * (n * (8 * hidden * hidden + 4 * hidden * inner) + 4 * n * n * hidden);
}

void set_rate(benchmark::State& state, double flops) {
  // Every thread reports the counter and the reports are summed, hence the
  // average over threads: the result is all threads' work over wall-clock time.
  state.counters["GFLOP/s"] = benchmark::Counter(
      flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kAvgThreads);
}

void BM_Embed(benchmark::State& state) {
  const EmbeddingModel& embedder = model(state.range(0));
  const std::size_t pieces = static_cast<std::size_t>(state.range(1));
  const std::string text = text_of(pieces);
  for (auto _ : state) benchmark::DoNotOptimize(embedder.embed(text));
  set_rate(state, encoder_flops(static_cast<double>(pieces)));
}

void BM_EmbedBatch(benchmark::State& state) {
  const EmbeddingModel& embedder = model(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const std::vector<std::vector<TokenId>> windows(BATCH_WINDOWS,
                                                  embedder.tokenizer().encode(text_of(256)));
  for (auto _ : state) benchmark::DoNotOptimize(embedder.embed_pieces(windows, threads));
  set_rate(state, BATCH_WINDOWS * encoder_flops(256));
}

void BM_EmbedMegabyte(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += text_of(256);
  const EmbeddingModel& embedder = model(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(embedder.embed(text));
}

using testing::cosine;

// The processor's clock in GHz as /proc/cpuinfo gives it (0 if unknown).
double clock_ghz() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cpu MHz", 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1000;
  }
  return 0;
}

// Peak GFLOP/s of one core for the path's instruction set: AMX's TDPBF16PS
// does 16 x 16 x 32 multiply-adds in 16 cycles (1,024 FLOP/cycle); AVX-512
// FMA on two ports does 2 x 16 fp32 multiply-adds a cycle (64 FLOP/cycle).
double peak_gflops(const std::string& kernel) {
  return clock_ghz() * (kernel.find("AMX") != std::string::npos ? 1024 : 64);
}

void describe_paths() {
  const std::string text = text_of(256);
  const std::vector<float> reference = model(1).embed(text);
  for (std::int64_t path : {0, 1}) {
    const std::string kernel = model(path).kernel_name();
    benchmark::AddCustomContext(
        "path " + std::to_string(path),
        kernel + ", peak " + std::to_string(static_cast<int>(peak_gflops(kernel))) +
            " GFLOP/s a core, cosine to fp32 at 256 pieces " +
            std::to_string(cosine(model(path).embed(text), reference)));
  }
}

BENCHMARK(BM_Embed)
    ->ArgsProduct({{0, 1}, {16, 128, 256}})
    ->ArgNames({"path", "pieces"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Embed)
    ->ArgsProduct({{0, 1}, {256}})
    ->ArgNames({"path", "pieces"})
    ->Threads(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EmbedBatch)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->ArgNames({"path", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EmbedMegabyte)->Arg(0)->ArgName("path")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrivane

int main(int argc, char** argv) {
  // One thread per caller, as the service runs it: "one thread" means one.
  openblas_set_num_threads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ostrivane::describe_paths();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
