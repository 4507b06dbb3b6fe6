// The merge of an update with the stored conversation of its URL beside the rest of an ingest:
// a capture of a 2,000-word conversation (35 exchanges) against its stored copy, for each way
// the merge can go (the capture holds the last exchange, the stored copy grown by one, an edited
// turn), then the summary and the embedding of the same conversation, the two costs an ingest
// that writes adds. docs/benchmarks.md states the ratio.

#include <benchmark/benchmark.h>

#include <string>

#include "routes/turn_merge.h"
#include "summarizer.h"
#include "support/model.h"

namespace ostrivane {
namespace {

constexpr int EXCHANGES = 35;

// Exchange `i` of a conversation: a question and an answer of 50 words together.
std::string exchange(int i) {
  std::string question = "User: question " + std::to_string(i) + " about the meeting moved to";
  std::string answer = "Assistant: answer " + std::to_string(i) + ":";
  for (int word = 0; word < 36; ++word) answer += " the table of people away next friday";
  return question + " friday?\n\n" + answer.substr(0, 260) + ".";
}

std::string conversation(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += (text.empty() ? "" : "\n\n") + exchange(i);
  return text;
}

const std::string& stored() {
  static const std::string text = conversation(0, EXCHANGES);
  return text;
}

void BM_MergeTurns(benchmark::State& state) {
  std::string update;
  switch (state.range(0)) {
    case 0: update = conversation(EXCHANGES - 1, EXCHANGES); break;        // kept
    case 1: update = conversation(EXCHANGES - 1, EXCHANGES + 1); break;    // merged
    default: update = "User: edited\n\n" + conversation(1, EXCHANGES); break;  // replaced
  }
  for (auto _ : state) benchmark::DoNotOptimize(merge_turns(stored(), update));
  state.SetLabel(std::to_string(stored().size()) + " bytes stored");
}
BENCHMARK(BM_MergeTurns)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Summarize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(summarize(stored(), 6));
}
BENCHMARK(BM_Summarize)->Unit(benchmark::kMicrosecond);

void BM_EmbedDocument(benchmark::State& state) {
  const auto& embedder = testing::shared_embedder();
  for (auto _ : state) benchmark::DoNotOptimize(embedder->embed_document(stored(), "Meeting"));
}
BENCHMARK(BM_EmbedDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrivane
