// Throughput of summarize on chat-like text and on the shapes of input that
// stress it most: one huge sentence, and very many small ones.

#include "summarizer.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t FIVE_MEGABYTES = 5 * 1024 * 1024;

// Words of a technical chat, stop words and accented words included, so that
// the vocabulary, the stop-word test and the non-ASCII path all get work.
constexpr std::array<std::string_view, 40> VOCABULARY = {
    "the",      "server",   "returns", "a",       "vector",   "of",      "embeddings", "and",
    "you",      "can",      "index",   "them",    "in",       "SQLite",  "with",       "cosine",
    "distance", "is",       "fast",    "enough",  "for",      "local",   "search",     "queries",
    "caf\u00E9", "na\u00EFve", "\u03BB\u03CC\u03B3\u03BF\u03C2", "tokenizer", "model", "batch",
    "size",     "3.14",     "e.g.",    "Mr.",     "latency",  "memory",  "thread",     "user",
};

// Deterministic chat-like text of about `size` bytes: turns of a few
// sentences each, under alternating speaker labels, separated by blank lines.
std::string chat_text(std::size_t size) {
  std::minstd_rand random(20240601);
  std::string text;
  bool user_turn = true;
  while (text.size() < size) {
    text += user_turn ? "User: " : "Assistant: ";
    user_turn = !user_turn;
    const unsigned sentences = 1 + random() % 4;
    for (unsigned s = 0; s < sentences; ++s) {
      const unsigned words = 3 + random() % 20;
      for (unsigned w = 0; w < words; ++w) {
        std::string_view word = VOCABULARY[random() % VOCABULARY.size()];
        text += word;
        text += w + 1 < words ? " " : (random() % 5 == 0 ? "? " : ". ");
      }
    }
    text += "\n\n";
  }
  return text;
}

// One sentence of `size` bytes built from `word`, then a short tail of
// separate sentences so that summarize has to score instead of returning early.
std::string one_long_sentence(std::size_t size, std::string_view word) {
  std::string text;
  while (text.size() < size) {
    text += word;
    text += ' ';
  }
  text += "end. One more. Two more. Three more. Four more. Five more. Six more.";
  return text;
}

std::string many_short_sentences(std::size_t count, std::size_t size) {
  std::minstd_rand random(7);
  std::string text;
  const std::size_t sentence_size = size / count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = text.size();
    while (text.size() - start + 8 < sentence_size) {
      text += VOCABULARY[random() % VOCABULARY.size()];
      text += ' ';
    }
    text += "done. ";
  }
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(ostrivane::summarize(text, 6));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ChatText(benchmark::State& state) { run(state, chat_text(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_ChatText)->Arg(4 * 1024)->Arg(300 * 1024);

void BM_OneLongAsciiSentence(benchmark::State& state) { run(state, one_long_sentence(FIVE_MEGABYTES, "overlong")); }
BENCHMARK(BM_OneLongAsciiSentence)->Unit(benchmark::kMillisecond);

void BM_OneLongGreekSentence(benchmark::State& state) {
  run(state, one_long_sentence(FIVE_MEGABYTES, "\u039B\u038C\u0393\u039F\u03A3"));
}
BENCHMARK(BM_OneLongGreekSentence)->Unit(benchmark::kMillisecond);

void BM_HundredThousandSentences(benchmark::State& state) {
  run(state, many_short_sentences(100000, FIVE_MEGABYTES));
}
BENCHMARK(BM_HundredThousandSentences)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
