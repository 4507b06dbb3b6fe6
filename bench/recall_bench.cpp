// Recall of the store's search by meaning against an exact reference, and its latency.
//
// For each query, the ten records Collection::query_embedded answers (the search by meaning the
// service runs) are compared with the ten nearest found by a brute-force float scan of every
// window read straight from the database file (exact_reference.h), which shares no code with the
// store's index. It prints recall@10 (the share of the reference's first ten found among the
// answer's ten; an answered record as far as the reference's tenth counts, so ties do not count
// as misses), how many answers had every distance equal to the reference's (to 1e-5), and the
// latency of query_embedded (the query's embedding not included), median and 99th percentile.
//
// Two stores:
//   real            10,000 conversations composed from the evaluation sets and embedded by the
//                   model (real_store.h), with their queries (the sets' queries and sentences of
//                   their turns, about 1,350). Made in DIR/real10k the first time (minutes on
//                   several cores) and reused after: DIR/real10k/store (the store's directory) and
//                   DIR/real10k/queries.txt (one query a line).
//   clustered N     the store of N generated long conversations with clustered windows that
//                   long_store_bench makes (generated_store.h), made in DIR the first time, and
//                   1,000 query vectors drawn like its windows.
// Each run opens a copy of the cached store (opening may bring it to a newer format). DIR is the
// value of --cache DIR or else of OSTRIVANE_BENCH_CACHE, else /var/tmp/ostrivane-bench, as for
// long_store_bench; --threads T (default 8) sets the threads that embed, generate and scan.
//
//   build/release/recall_bench [--cache DIR] [--threads T] [--compact] real
//   build/release/recall_bench [--cache DIR] [--threads T] [--compact] clustered 100000
// --compact makes the store search by its codes however few windows it holds (the tier a store
// above StoreOptions::exact_scan_windows uses), so that their recall can be measured on any store.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cache_arguments.h"
#include "conversation_corpus.h"
#include "exact_reference.h"
#include "generated_store.h"
#include "load_average.h"
#include "real_store.h"
#include "support/model.h"
#include "support/temp_dir.h"
#include "text_embeddings.h"
#include "vectorstore/vector_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ostrivane::vectorstore::Store;

constexpr std::size_t N = 10;
constexpr std::size_t REAL_CONVERSATIONS = 10'000;
constexpr std::size_t SENTENCE_QUERIES = 1'000;
constexpr std::size_t CLUSTERED_QUERIES = 1'000;

using ostrivane::vectorstore::StoreOptions;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using ostrivane::bench::load_average;

// Measures the store in `cached` (copied first) on the query embeddings (row after row).
void measure(const fs::path& cached, const std::vector<float>& queries, unsigned threads,
             const StoreOptions& options) {
  ostrivane::testing::TempDir copy;
  fs::copy(cached, copy.path() / "store", fs::copy_options::recursive);
  const auto database = copy.path() / "store" / "store.sqlite3";
  const auto model = ostrivane::testing::shared_model();
  const std::size_t dimension = model->dimension();
  const std::size_t count = queries.size() / dimension;

  std::vector<std::vector<std::pair<std::string, double>>> answers(count);
  std::vector<double> latencies;
  std::size_t records = 0;
  {
    const auto opened = Clock::now();
    auto store = std::make_unique<Store>(copy.path() / "store", ostrivane::testing::shared_embedder(), options);
    auto& collection = store->get_or_create_collection("chat_history", {});
    records = collection.count();
    std::printf("store opened, %zu records, %.0f ms (%s)\n", records, milliseconds_since(opened),
                load_average().c_str());
    for (std::size_t q = 0; q < count; ++q) {
      const auto start = Clock::now();
      const auto found = collection.query_embedded(
          std::span<const float>(queries.data() + q * dimension, dimension), N);
      latencies.push_back(milliseconds_since(start));
      for (const auto& neighbour : found) answers[q].emplace_back(neighbour.id, neighbour.distance);
    }
  }
  std::vector<std::vector<std::string>> wanted(count);
  for (std::size_t q = 0; q < count; ++q) {
    for (const auto& [id, distance] : answers[q]) wanted[q].push_back(id);
  }
  const auto scanned = Clock::now();
  const auto reference = ostrivane::bench::exact_nearest(database, queries, dimension, N, wanted, threads);
  const double scan_seconds = milliseconds_since(scanned) / 1000;

  std::size_t found = 0, expected = 0, exact_answers = 0;
  std::vector<double> nearest, tenth, typical;
  for (std::size_t q = 0; q < count; ++q) {
    const auto& truth = reference[q].nearest;
    if (truth.empty()) continue;
    nearest.push_back(truth.front().second);
    tenth.push_back(truth.back().second);
    typical.insert(typical.end(), reference[q].sampled.begin(), reference[q].sampled.end());
    const double bound = truth.back().second + 1e-6;
    std::size_t hits = 0;
    bool exact = answers[q].size() == truth.size();
    for (const auto& [id, distance] : answers[q]) {
      const auto at = reference[q].wanted.find(id);
      if (at == reference[q].wanted.end()) {
        exact = false;
        continue;
      }
      if (at->second <= bound) ++hits;
      if (std::abs(at->second - distance) > 1e-5) exact = false;
    }
    found += std::min(hits, truth.size());
    expected += truth.size();
    if (exact) ++exact_answers;
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  std::sort(latencies.begin(), latencies.end());
  std::printf("%zu queries over %zu records: recall@10 %.4f, answers with every distance exact "
              "%zu of %zu\n",
              count, records, expected ? static_cast<double>(found) / expected : 0.0, exact_answers,
              count);
  std::printf("reference distances: nearest median %.3f, tenth median %.3f, any record median "
              "%.3f (scan %.1f s)\n",
              median(nearest), median(tenth), median(typical), scan_seconds);
  std::printf("query_embedded, n = 10: median %.2f ms, p99 %.2f ms (%s)\n",
              latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
              load_average().c_str());
}

int run_real(const fs::path& cache, unsigned threads, const StoreOptions& options) {
  const fs::path dir = cache / "real10k";
  const auto corpus = ostrivane::bench::load_corpus();
  if (!fs::exists(dir / "queries.txt")) {
    fs::remove_all(dir);
    const auto started = Clock::now();
    ostrivane::bench::write_real_store(dir / "store", corpus, REAL_CONVERSATIONS, threads);
    std::ofstream out(dir / "queries.part");
    for (const auto& query : ostrivane::bench::composed_queries(corpus, SENTENCE_QUERIES)) {
      out << query << "\n";
    }
    out.close();
    fs::rename(dir / "queries.part", dir / "queries.txt");
    std::printf("real store made in %.0f s\n", milliseconds_since(started) / 1000);
  }
  std::vector<std::string> texts;
  std::ifstream in(dir / "queries.txt");
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  measure(dir / "store", ostrivane::bench::embed_texts(texts, threads), threads, options);
  return 0;
}

int run_clustered(const fs::path& cache, std::size_t conversations, unsigned threads,
                  const StoreOptions& options) {
  const auto store = ostrivane::bench::cached_generated_store(cache, conversations, threads);
  measure(store.directory, ostrivane::bench::clustered_queries(store, CLUSTERED_QUERIES), threads,
          options);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: recall_bench [--cache DIR] [--threads T] [--compact] real | clustered N\n";
  const auto arguments = ostrivane::bench::parse_cache_arguments(argc, argv);
  std::vector<std::string> positional = arguments.positional;
  // --compact searches by the codes whatever the store's size, as a store above the threshold does.
  StoreOptions options;
  if (const auto flag = std::find(positional.begin(), positional.end(), "--compact");
      flag != positional.end()) {
    options.exact_scan_windows = 0;
    positional.erase(flag);
  }
  const fs::path& cache = arguments.cache;
  const unsigned threads = arguments.threads;
  // The store's queries run as the service runs them; the reference's threads are its own.
  openblas_set_num_threads(1);
  try {
    if (threads > 0 && positional.size() == 1 && positional[0] == "real") {
      return run_real(cache, threads, options);
    }
    if (threads > 0 && positional.size() == 2 && positional[0] == "clustered") {
      return run_clustered(cache, std::stoul(positional[1]), threads, options);
    }
  } catch (const std::exception& error) {
    std::cerr << "recall_bench: " << error.what() << "\n";
    return 1;
  }
  std::cerr << usage;
  return 2;
}
