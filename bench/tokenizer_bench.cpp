// Time to tokenise texts that double in length, for the shapes a hostile
// client can send: one letter followed by pairs of combining marks (accents
// that are stripped, and spacing marks of the musical symbols that are kept),
// one ASCII word without spaces, and a Devanagari text without spaces. Each case's
// argument is its length in code points; a linear tokeniser takes twice the
// time for twice the text, which the fitted complexity line (BigO) shows.

#include <benchmark/benchmark.h>

#include <string>

#include "support/model.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {
namespace {

const WordPieceTokenizer& tokenizer() {
  static const WordPieceTokenizer instance(
      read_vocabulary(testing::model_directory() / "vocab.txt"), 256);
  return instance;
}

// `lead`, then `unit` repeated until the text holds `chars` code points.
std::string repeated(std::string_view lead, std::string_view unit, std::size_t unit_chars,
                     std::size_t chars) {
  std::string text(lead);
  for (std::size_t n = 1; n + unit_chars <= chars; n += unit_chars) text += unit;
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer().encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

// U+0301 (above, class 230) then U+0316 (below, class 220): canonical
// ordering must move every second mark.
void BM_StrippedMarks(benchmark::State& state) {
  run(state, repeated("a", "\u0301\u0316", 2, static_cast<std::size_t>(state.range(0))));
}

// U+1D16D (class 226) then U+1D165 (class 216): spacing marks, kept in the word.
void BM_KeptMarks(benchmark::State& state) {
  run(state, repeated("a", "\U0001D16D\U0001D165", 2, static_cast<std::size_t>(state.range(0))));
}

void BM_OneWord(benchmark::State& state) {
  run(state, std::string(static_cast<std::size_t>(state.range(0)), 'x'));
}

// Devanagari without spaces: letters, vowel signs and viramas (class 9).
void BM_DevanagariRun(benchmark::State& state) {
  run(state, repeated("", "\u0928\u092e\u0938\u094d\u0924\u0947", 6,
                      static_cast<std::size_t>(state.range(0))));
}

// 20,000 to 320,000 code points, each length twice the one before.
void doubling(benchmark::internal::Benchmark* case_) {
  for (std::int64_t chars = 20'000; chars <= 320'000; chars *= 2) case_->Arg(chars);
  case_->Complexity()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StrippedMarks)->Apply(doubling);
BENCHMARK(BM_KeptMarks)->Apply(doubling);
BENCHMARK(BM_OneWord)->Apply(doubling);
BENCHMARK(BM_DevanagariRun)->Apply(doubling);

}  // namespace
}  // namespace ostrivane

BENCHMARK_MAIN();
