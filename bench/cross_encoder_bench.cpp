// Time to score 20 (query, passage) pairs of about 100 pieces each with the reranker, in one
// call, on one thread and on two: what POST /chats/search pays to rerank its best candidates.
// The path is the fastest the processor offers; each result's label names its kernel.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "embedding/cross_encoder.h"

namespace ostrivane {
namespace {

constexpr std::size_t PAIRS = 20;
constexpr std::size_t PAIR_PIECES = 100;
const std::string QUERY = "why did the nightly invoice reconciliation job fail";

const CrossEncoder& reranker() {
  static const CrossEncoder model(OSTRIVANE_RERANKER_DIR);
  return model;
}

// PAIRS passages, each making a pair of PAIR_PIECES pieces with QUERY; each passage its own.
std::vector<std::string> passages() {
  static const char* const WORDS[] = {"the", "meeting", "about", "our", "new", "database",
                                      "table", "was", "moved", "to", "next", "friday",
                                      "because", "several", "people", "are", "away"};
  std::vector<std::string> all;
  for (std::size_t p = 0; p < PAIRS; ++p) {
    std::string text = "passage " + std::to_string(p) + " ";
    for (std::size_t w = 0; reranker().pair_pieces(QUERY, text).ids.size() < PAIR_PIECES; ++w) {
      text += WORDS[(w + p) % std::size(WORDS)];
      text += ' ';
    }
    all.push_back(std::move(text));
  }
  return all;
}

void BM_ScorePairs(benchmark::State& state) {
  const std::vector<std::string> texts = passages();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(reranker().score(QUERY, texts, threads));
  state.SetLabel(reranker().kernel_name());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * PAIRS));
}
BENCHMARK(BM_ScorePairs)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace ostrivane
