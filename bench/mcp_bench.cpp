// Costs of the MCP server's own work, apart from the service it calls: reading one message line,
// and splitting a long conversation into pages (done for every get_conversation call).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "base/settings.h"
#include "mcp/json_rpc.h"
#include "mcp/pages.h"
#include "mcp/session.h"

namespace {

constexpr std::size_t FIVE_MEGABYTES = 5 * 1024 * 1024;

// About `size` bytes of turns of 1,000 characters, Cyrillic and ASCII, between blank lines.
std::string chat_text(std::size_t size) {
  std::string text;
  while (text.size() < size) {
    for (int i = 0; i < 100; ++i) text += i % 2 ? "slovo " : "слово ";
    text += "\n\n";
  }
  return text;
}

void BM_SplitPagesOfTurns(benchmark::State& state) {
  const std::string text = chat_text(FIVE_MEGABYTES);
  for (auto _ : state) benchmark::DoNotOptimize(ostrivane::mcp::split_pages(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitPagesOfTurns)->Unit(benchmark::kMillisecond);

// No line breaks at all: every page searches its whole reach in vain.
void BM_SplitPagesWithoutBoundaries(benchmark::State& state) {
  const std::string text(FIVE_MEGABYTES, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(ostrivane::mcp::split_pages(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitPagesWithoutBoundaries)->Unit(benchmark::kMillisecond);

// A tools/call request as an assistant sends it, read and answered up to the tool's run.
void BM_ParseToolCall(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"search_memory",)"
      R"("arguments":{"query":"how did we fix the borrow checker error","limit":5}}})";
  for (auto _ : state) benchmark::DoNotOptimize(ostrivane::mcp::parse_message(line));
}
BENCHMARK(BM_ParseToolCall);

void BM_AnswerToolsList(benchmark::State& state) {
  ostrivane::mcp::Session session(ostrivane::DEFAULT_PORT);
  session.answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
                 false);
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrivane::mcp::serialize(*session.answer(line, false)));
  }
}
BENCHMARK(BM_AnswerToolsList);

}  // namespace

BENCHMARK_MAIN();
