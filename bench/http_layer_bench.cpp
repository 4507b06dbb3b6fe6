// Google Benchmark of the HTTP layer alone: an in-process server on an ephemeral loopback port whose
// one handler returns a ready 5 MB JSON answer, fetched over a raw keep-alive connection with and
// without gzip, and the compression alone. Measures what the layer adds to a large answer:
// copying, compressing, writing.
//
//   build/release/http_layer_bench
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "http/gzip.h"
#include "http/server.h"
#include "support/raw_connection.h"

namespace {

using namespace ostrivane::http;

// About 5 MB of JSON shaped like a stored conversation: words, spaces and punctuation.
std::string large_json() {
  const std::string words[] = {"memory", "search ", "bread,", "kernel ", "\"quoted\" ", "vector. "};
  std::string content;
  for (std::size_t i = 0; content.size() < (std::size_t{5} << 20); i = i * 7 + 3) {
    content += words[i % 6];
  }
  return R"({"results":[{"content":")" + content + R"("}]})";
}

void BM_LargeAnswer(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  const std::string body = large_json();
  Server server(
      [&body](Request&) { return Answer{200, {}, body, "application/json", {}}; },
      [](int status) { return Answer{status, {}, "", "", {}}; });
  const int port = server.listen("127.0.0.1", 0);
  std::thread serving([&server] { server.run(); });
  {
    ostrivane::testing::Connection connection(port);
    const std::string request = std::string("GET / HTTP/1.1\r\nHost: x\r\n") +
                                (gzip ? "Accept-Encoding: gzip, deflate, br\r\n" : "") + "\r\n";
    std::size_t bytes = 0;
    for (auto _ : state) {
      connection.send(request);
      const auto answer = connection.answer();
      if (!answer) state.SkipWithError("no answer");
      bytes = answer ? answer->body.size() : 0;
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
  }
  server.stop();
  serving.join();
}
BENCHMARK(BM_LargeAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The compression alone, in CPU time: the part of a gzipped answer that grows with its size.
void BM_Gzip(benchmark::State& state) {
  const std::string body = large_json();
  for (auto _ : state) benchmark::DoNotOptimize(gzip_compress(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Gzip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
