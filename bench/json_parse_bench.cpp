// Time to read JSON from outside through each of its readers (the service's request bodies, the
// importer's export records, the MCP server's messages) as the input doubles, for the shapes that
// made a parse quadratic: one array of many empty objects, a ChatGPT conversation of many nodes,
// one object of many names (an ordered object in the MCP server). Each case's argument is its
// count; a linear reader takes twice the time for twice the count, which the fitted complexity
// line (BigO) shows.

#include <benchmark/benchmark.h>

#include <string>

#include "api/requests.h"
#include "importer/export_record.h"
#include "mcp/json_rpc.h"

namespace {

// `count` empty objects, comma-separated.
std::string empty_objects(std::int64_t count) {
  std::string text;
  for (std::int64_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
  return text;
}

template <class Read>
void run(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

void BM_ServiceBody(benchmark::State& state) {
  run(state, R"({"query":"q","ballast":[)" + empty_objects(state.range(0)) + "]}",
      ostrivane::decode_search_query);
}

void BM_ExportRecord(benchmark::State& state) {
  run(state,
      R"({"platform":"Notes","url":"https://example.org/1","content":"User: a","ballast":[)" +
          empty_objects(state.range(0)) + "]}",
      [](const std::string& text) {
        return ostrivane::importer::read_export_record(
            text, ostrivane::importer::PlatformTable::builtin());
      });
}

// One branch of `range(0)` messages, user and assistant in turn, each node naming its parent.
void BM_ChatGptConversation(benchmark::State& state) {
  std::string mapping;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const std::string parent = i ? "\"n" + std::to_string(i - 1) + "\"" : "null";
    mapping += (i ? ",\"n" : "\"n") + std::to_string(i) + R"(":{"id":"n)" + std::to_string(i) +
               R"(","parent":)" + parent + R"(,"children":[],"message":{"author":{"role":")" +
               (i % 2 ? "assistant" : "user") +
               R"("},"content":{"content_type":"text","parts":["word"]}}})";
  }
  run(state,
      R"({"id":"c1","title":"t","update_time":1700000000,"current_node":"n)" +
          std::to_string(state.range(0) - 1) + R"(","mapping":{)" + mapping + "}}",
      [](const std::string& text) {
        return ostrivane::importer::read_export_record(
            text, ostrivane::importer::PlatformTable::builtin());
      });
}

void BM_McpMessage(benchmark::State& state) {
  run(state,
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"ballast":[)" +
          empty_objects(state.range(0)) + "]}}",
      ostrivane::mcp::parse_message);
}

void BM_McpNames(benchmark::State& state) {
  std::string names;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    names += (i ? ",\"n" : "\"n") + std::to_string(i) + "\":0";
  }
  run(state, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + names + "}}",
      ostrivane::mcp::parse_message);
}

// `first` to 8 * `first`, each count twice the one before.
template <std::int64_t first>
void doubling(benchmark::internal::Benchmark* case_) {
  for (std::int64_t count = first; count <= 8 * first; count *= 2) case_->Arg(count);
  case_->Complexity()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ServiceBody)->Apply(doubling<250'000>);
BENCHMARK(BM_ExportRecord)->Apply(doubling<250'000>);
BENCHMARK(BM_ChatGptConversation)->Apply(doubling<25'000>);
BENCHMARK(BM_McpMessage)->Apply(doubling<250'000>);
BENCHMARK(BM_McpNames)->Apply(doubling<50'000>);

}  // namespace

BENCHMARK_MAIN();
