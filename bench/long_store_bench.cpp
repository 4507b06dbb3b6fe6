// Cost of search with many long conversations, over the real binary on loopback.
//
// The store is the one generated_store.h describes: N conversations (default 10,000) of 1,500
// words, each with as many windows as the service makes for them, drawn from clustered vectors
// rather than embedded (embedding 100,000 long conversations would take a day); made once in the
// cache directory and copied before each run, so that one binary and then another (a baseline)
// are measured on the same store, and opening, which may bring the store to a newer format,
// changes no later run's input. The benchmark measures:
//   - the store's database on disk, whole and per conversation;
//   - SQLite's quick check of the copy, in process and warm (the second of two runs): the part of
//     the service's start-up that checks the store's integrity;
//   - the time from start until the service answers, and its processor time by then; then how long
//     the work it does after answering keeps it busy (older conversations' words, the quick check,
//     passes over an older store), waited out so that the searches measure the service at rest;
//   - POST /search and POST /suggest (by meaning) and POST /chats/search (words and meaning) over
//     HTTP with ten-word queries (the first ten words of sentences of the evaluation sets), median
//     and 99th percentile, the query's embedding included;
//   - the service's resident memory (VmRSS, and its peak VmHWM) with N stored;
//   - ingest of a 2,000-word conversation over HTTP (summary, windows, durable write), median;
//   - DELETE /chats/{id} over HTTP;
// then, the service stopped, in process with this build's store: Collection::keyword_query alone
// on the same store and queries, and the keyword table's pages (dbstat) per conversation.
// Every figure carries the machine's load average; the last lines repeat them as one table.
// It runs in a network namespace of its own, where no other process holds port 8000, and refuses
// to run anywhere else:
//
//   tests/support/isolated build/release/long_store_bench [N [BINARY]]
//
// BINARY defaults to the service built with this program. The cache directory is the value of
// --cache DIR or else of OSTRIVANE_BENCH_CACHE, else /var/tmp/ostrivane-bench; --threads T (default
// 8) sets the threads that generate a missing store. docs/benchmarks.md keeps the
// figures of runs.
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cache_arguments.h"
#include "generated_store.h"
#include "load_average.h"
#include "routes/chat_search.h"
#include "support/first_value.h"
#include "support/model.h"
#include "support/service_dirs.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "vectorstore/vector_store.h"

namespace {

using ostrivane::testing::run_sql;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ostrivane::testing::ServiceProcess;
using ostrivane::testing::TempDir;

constexpr int SEARCHES = 300;
constexpr int INGESTS = 10;
constexpr int DELETES = 20;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time (user and system) the process has used so far, in milliseconds. On a machine
// shared with other work, wall-clock latencies grow with the load; this does not.
double cpu_milliseconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status ("VmRSS", "VmHWM"), its value only.
std::string status_value(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  }
  return "?";
}

using ostrivane::bench::load_average;

// The figures of one run, printed as they come and again as a table at the end.
class Figures {
 public:
  void add(const std::string& measure, const std::string& figure) {
    std::printf("%-44s %s (%s)\n", measure.c_str(), figure.c_str(), load_average().c_str());
    std::fflush(stdout);
    rows_.emplace_back(measure, figure + " (" + load_average() + ")");
  }

  void print_table(const std::string& heading) const {
    std::printf("\n| %s | |\n|---|---|\n", heading.c_str());
    for (const auto& [measure, figure] : rows_) std::printf("| %s | %s |\n", measure.c_str(), figure.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[200];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

httplib::Client client() {
  httplib::Client client("127.0.0.1", ostrivane::testing::SERVICE_PORT);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(300, 0);
  return client;
}

// Times `count` requests made by `request(i)` to the service, which must answer `status`.
void time_requests(Figures& figures, const std::string& what, const ServiceProcess& service,
                   int count, const std::function<httplib::Result(int i)>& request,
                   int status = 200) {
  std::vector<double> samples;
  int failures = 0;
  const double cpu_before = cpu_milliseconds(service.pid());
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const auto result = request(i);
    samples.push_back(milliseconds_since(start));
    if (!result || result->status != status) {
      if (failures++ == 0) {
        std::cerr << what << ": " << (result ? std::to_string(result->status) + " " + result->body : "no answer") << "\n";
      }
    }
  }
  if (failures > 0) std::cerr << what << ": " << failures << " of " << count << " failed\n";
  std::sort(samples.begin(), samples.end());
  figures.add(what, format("median %.2f ms, p99 %.2f ms, processor %.2f ms", samples[samples.size() / 2],
                           samples[samples.size() * 99 / 100],
                           (cpu_milliseconds(service.pid()) - cpu_before) / count));
}

// SQLite's quick check of the database, the second of two runs (the first warms the page cache).
double quick_check_milliseconds(const fs::path& database) {
  double milliseconds = 0;
  for (int run = 0; run < 2; ++run) {
    const auto started = Clock::now();
    const std::string result = run_sql(database, "PRAGMA quick_check");
    milliseconds = milliseconds_since(started);
    if (result != "ok") std::cerr << "quick check: " << result << "\n";
  }
  return milliseconds;
}

void measure(const fs::path& cache, int conversations, const fs::path& binary, unsigned threads) {
  Figures figures;
  const auto store = ostrivane::bench::cached_generated_store(cache, static_cast<std::size_t>(conversations), threads);
  const auto corpus = ostrivane::bench::load_corpus();
  const auto queries = ostrivane::bench::ten_word_queries(corpus, 100);
  TempDir home;
  const fs::path dir = ostrivane::testing::per_user_store(home.path());
  fs::create_directories(dir.parent_path());
  fs::copy(store.directory, dir, fs::copy_options::recursive);
  const fs::path database = dir / "store.sqlite3";
  const double bytes = static_cast<double>(fs::file_size(database));
  figures.add("stored", format("%.0f conversations, %.0f windows", conversations,
                               static_cast<double>(store.windows)));
  figures.add("database on disk", format("%.0f MB, %.1f kB per conversation", bytes / 1e6,
                                         bytes / 1e3 / conversations));
  figures.add("quick check (in process, warm)", format("%.0f ms", quick_check_milliseconds(database)));

  // The service finds its model beside its program (../share/ostrivane/models), wherever that
  // program was copied from.
  const fs::path installed = home.path() / "install" / "bin" / "ostrivane";
  fs::create_directories(installed.parent_path());
  fs::copy_file(binary, installed);
  const fs::path models = home.path() / "install" / "share" / "ostrivane" / "models";
  fs::create_directories(models);
  fs::create_directory_symlink(fs::absolute(ostrivane::testing::model_directory()),
                               models / "all-MiniLM-L6-v2");
  const auto started = Clock::now();
  ServiceProcess service(
      {.binary = installed, .home = home.path(), .cwd = home.path(), .repl_id = std::nullopt, .args = {}});
  // A slow start is a figure too, up to ten minutes (each wait gives up after about 90 s).
  bool serving = false;
  for (int wait = 0; wait < 7 && !serving && service.running(); ++wait) serving = service.wait_until_serving();
  if (!serving) {
    std::cerr << "the service did not start:\n" << service.err() << service.out();
    return;
  }
  figures.add("start until answering", format("%.0f ms, processor %.0f ms", milliseconds_since(started),
                                              cpu_milliseconds(service.pid())));
  // What the service does once it answers (the older conversations' words, the quick check, the
  // passes over an older store) would otherwise be counted in the searches measured first.
  const auto answering = Clock::now();
  for (double before = cpu_milliseconds(service.pid());;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = cpu_milliseconds(service.pid());
    if (now - before < 50) break;
    before = now;
  }
  figures.add("background work after answering, until idle",
              format("%.0f ms", milliseconds_since(answering)));
  auto http = client();
  const auto search = [&](const char* route, const char* field, int limit) {
    return [&http, &queries, route, field, limit](int i) {
      return http.Post(route, json{{field, queries[i % queries.size()]}, {"limit", limit}}.dump(),
                       "application/json");
    };
  };
  time_requests(figures, "POST /search", service, SEARCHES, search("/search", "query", 5));
  time_requests(figures, "POST /suggest", service, SEARCHES, search("/suggest", "text", 3));
  time_requests(figures, "POST /chats/search", service, SEARCHES, search("/chats/search", "query", 5));
  figures.add("VmRSS / VmHWM", status_value(service.pid(), "VmRSS") + " / " +
                                   status_value(service.pid(), "VmHWM"));
  ostrivane::bench::ZipfWords words(corpus, 1'000'000);
  time_requests(figures, "ingest of 2,000 words", service, INGESTS, [&](int) {
    return http.Post("/ingest", json{{"platform", "bench"}, {"content", words.conversation(2000)}}.dump(),
                     "application/json");
  });
  time_requests(figures, "DELETE /chats/{id}", service, DELETES, [&](int i) {
    return http.Delete("/chats/" + ostrivane::bench::generated_id(
                                       static_cast<std::size_t>(i * (conversations / DELETES))));
  });
  service.send(SIGTERM);
  service.wait_for_exit();

  // BINARY may have brought the store to a format newer than this build's.
  try {
    ostrivane::vectorstore::Store opened(dir, ostrivane::testing::shared_embedder());
    auto& collection = opened.get_or_create_collection("chat_history", {});
    std::vector<double> samples;
    for (int round = 0; round < 3; ++round) {
      for (const auto& query : queries) {
        const auto start = Clock::now();
        collection.keyword_query(query, ostrivane::SEARCH_DEPTH);
        samples.push_back(milliseconds_since(start));
      }
    }
    std::sort(samples.begin(), samples.end());
    figures.add("keyword_query, n = 20 (in process, this build)",
                format("median %.2f ms, p99 %.2f ms", samples[samples.size() / 2],
                       samples[samples.size() * 99 / 100]));
  } catch (const ostrivane::vectorstore::StoreError& error) {
    figures.add("keyword_query, n = 20 (in process, this build)", std::string("not measured: ") + error.what());
  }
  const double table =
      std::stod(run_sql(database, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'keyword_records'"));
  figures.add("keyword table (dbstat)", format("%.1f MB, %.2f kB per conversation", table / 1e6,
                                              table / 1e3 / conversations));
  figures.print_table(binary.filename().string() + " on " + std::to_string(conversations) +
                      " generated long conversations");
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = ostrivane::bench::parse_cache_arguments(argc, argv);
  const auto& positional = arguments.positional;
  const fs::path& cache = arguments.cache;
  const unsigned threads = arguments.threads;
  const int conversations = positional.size() > 0 ? std::stoi(positional[0]) : 10'000;
  const fs::path binary = positional.size() > 1 ? fs::path(positional[1]) : fs::path(OSTRIVANE_BINARY);
  if (conversations < DELETES || threads == 0) {
    std::cerr << "usage: long_store_bench [--cache DIR] [--threads T] [N >= " << DELETES
              << " [BINARY]]\n";
    return 2;
  }
  if (const auto problem = ostrivane::testing::isolation_problem(); !problem.empty()) {
    std::cerr << "not run: " << problem << "\n";
    return 1;
  }
  // The topic centres are embedded on `threads` threads, each pass on one.
  openblas_set_num_threads(1);
  measure(cache, conversations, binary, threads);
  return 0;
}
