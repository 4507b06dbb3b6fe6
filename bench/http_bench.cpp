// HTTP load benchmark of the ostrivane service, on loopback.
//
// Starts the built binary (build/<flavour>/ostrivane) with a fresh temporary HOME, so that it
// stores into an empty per-user folder, waits for it on 127.0.0.1:8000 and measures:
//   - ingest latency of a 2,000-word conversation (summary + embedding + durable write);
//   - the fill of N short conversations (default 10,000) by 8 concurrent clients;
//   - search and suggest latency with N stored;
//   - search requests per second, and their latency, with 1, 4 and 16 concurrent clients;
//   - the same for 4 clients while 200 idle connections are held open (reopened when closed);
//   - GET /recents of a 5 MB conversation with a browser's Accept-Encoding (gzip, deflate, br);
//   - the service's resident memory (VmRSS) idle after start and after the fill.
// The fill uses short conversations to keep it to a few minutes; it is itself reported.
// The service and its temporary HOME are removed at the end. It runs in a network namespace of
// its own, where no other process holds port 8000, and refuses to run anywhere else.
//
// Build and run:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target ostrivane http_bench
//   tests/support/isolated build/release/http_bench        # or ... http_bench 2000 (fewer)
// docs/benchmarks.md keeps the figures of a run.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ostrivane::testing::SERVICE_PORT;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string vm_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

httplib::Client client() {
  httplib::Client client("127.0.0.1", SERVICE_PORT);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  client.set_read_timeout(120, 0);
  return client;
}

bool post(httplib::Client& client, const std::string& path, const json& body) {
  const auto result = client.Post(path.c_str(), body.dump(), "application/json");
  return result && result->status == 200;
}

struct Latency {
  double median;
  double p90;
  double mean;
};

Latency summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double s : samples) total += s;
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], total / samples.size()};
}

void report(const std::string& what, const Latency& latency) {
  std::printf("%-44s median %8.2f ms   p90 %8.2f ms   mean %8.2f ms\n", what.c_str(),
              latency.median, latency.p90, latency.mean);
}

template <class Request>
Latency time_requests(int count, Request request) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!request(i)) std::cerr << "request failed\n";
    samples.push_back(milliseconds_since(start));
  }
  return summarise(samples);
}

struct Throughput {
  double per_second;
  Latency latency;
};

// Runs `request` from `clients` threads for `seconds`.
template <class Request>
Throughput throughput(int clients, double seconds, Request request) {
  std::atomic<bool> stop = false;
  std::vector<std::vector<double>> samples(clients);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto http = client();
      for (int i = 0; !stop; ++i) {
        const auto sent = Clock::now();
        if (request(http, c * 1000003 + i)) samples[c].push_back(milliseconds_since(sent));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& some : samples) all.insert(all.end(), some.begin(), some.end());
  const double elapsed = milliseconds_since(start) / 1000;
  return {all.size() / elapsed, all.empty() ? Latency{} : summarise(all)};
}

// Holds `count` connections to the service open and idle, reopening those it closes, until
// destroyed.
class IdleConnections {
 public:
  explicit IdleConnections(int count) : holder_([this, count] { hold(count); }) {}
  ~IdleConnections() {
    stop_ = true;
    holder_.join();
  }

 private:
  void hold(int count) {
    using ostrivane::testing::Connection;
    std::vector<std::unique_ptr<Connection>> open;
    while (!stop_) {
      for (auto& connection : open) {
        if (connection->closed_within(std::chrono::milliseconds(0))) {
          connection = std::make_unique<Connection>(ostrivane::testing::SERVICE_PORT);
        }
      }
      while (static_cast<int>(open.size()) < count) open.push_back(std::make_unique<Connection>(ostrivane::testing::SERVICE_PORT));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::atomic<bool> stop_ = false;
  std::thread holder_;
};

const std::vector<std::string> WORDS = {
    "model", "memory", "search", "python", "kernel", "bread", "garden", "travel", "budget",
    "music", "recipe", "server", "vector", "query", "planet", "history", "design", "health",
    "camera", "energy", "engine", "market", "poetry", "coffee", "science", "football"};

std::string sentence(int seed, int words) {
  std::string text;
  for (int w = 0; w < words; ++w) {
    text += WORDS[(seed * 7 + w * 13 + w * w) % WORDS.size()];
    text += w + 1 == words ? ". " : " ";
  }
  return text;
}

std::string long_conversation(int seed) {
  std::string text;
  for (int s = 0; s < 200; ++s) text += sentence(seed + s, 10);  // 2,000 words
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int conversations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  if (const auto problem = ostrivane::testing::isolation_problem(); !problem.empty()) {
    std::cerr << "not run: " << problem << "\n";
    return 1;
  }
  const ostrivane::testing::TempDir home;
  ostrivane::testing::ServiceProcess service({OSTRIVANE_BINARY, home.path(), home.path(), {}, {}});
  if (!service.wait_until_serving()) {
    std::cerr << "the service did not start\n" << service.err();
    return 1;
  }
  const pid_t pid = service.pid();
  std::printf("service %s, pid %d\n", OSTRIVANE_BINARY, pid);
  std::printf("%-44s %s\n", "VmRSS idle after start", vm_rss(pid).c_str());

  auto http = client();
  report("ingest, 2,000-word conversation (x20)", time_requests(20, [&](int i) {
           return post(http, "/ingest",
                       {{"platform", "bench"}, {"content", long_conversation(i)},
                        {"url", "https://bench/long/" + std::to_string(i)}});
         }));

  const auto fill_start = Clock::now();
  std::atomic<int> next = 0;
  std::vector<std::thread> fillers;
  for (int c = 0; c < 8; ++c) {
    fillers.emplace_back([&] {
      auto filler = client();
      for (int i = next++; i < conversations; i = next++) {
        post(filler, "/ingest", {{"platform", "bench"}, {"content", sentence(i, 12)}});
      }
    });
  }
  for (auto& thread : fillers) thread.join();
  const double fill_seconds = milliseconds_since(fill_start) / 1000;
  std::printf("%-44s %d in %.1f s (%.1f per second, 8 clients, 12-word texts)\n",
              "fill with short conversations", conversations, fill_seconds,
              conversations / fill_seconds);
  std::printf("%-44s %s\n", ("VmRSS after " + std::to_string(conversations + 20) + " stored").c_str(),
              vm_rss(pid).c_str());

  report("search, limit 5 (x100)", time_requests(100, [&](int i) {
           return post(http, "/search", {{"query", sentence(i + 50000, 6)}});
         }));
  report("suggest, limit 3 (x100)", time_requests(100, [&](int i) {
           return post(http, "/suggest", {{"text", sentence(i + 90000, 4)}});
         }));
  report("recents, limit 5 (x100)", time_requests(100, [&](int) {
           const auto result = http.Get("/recents");
           return result && result->status == 200;
         }));
  const auto search = [](httplib::Client& c, int i) {
    return post(c, "/search", {{"query", sentence(i, 6)}});
  };
  const auto print_throughput = [](const std::string& what, const Throughput& result) {
    std::printf("%-44s %6.1f requests/s   median %8.2f ms   p90 %8.2f ms\n", what.c_str(),
                result.per_second, result.latency.median, result.latency.p90);
  };
  for (int clients : {1, 4, 16}) {
    print_throughput("search, " + std::to_string(clients) + " client(s)",
                     throughput(clients, 5.0, search));
  }
  {
    IdleConnections idle(200);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    print_throughput("search, 4 clients + 200 idle connections", throughput(4, 5.0, search));
  }

  // A browser reading back a 5 MB conversation: every browser offers br besides gzip.
  post(http, "/ingest", {{"platform", "bench"}, {"content", std::string(5 << 20, 'q')}});
  report("recents of a 5 MB conversation (x3)", time_requests(3, [&](int) {
           const auto result = http.Get("/recents?limit=1", {{"Accept-Encoding", "gzip, deflate, br"}});
           return result && result->status == 200;
         }));
  std::printf("%-44s %s\n", "VmRSS at the end", vm_rss(pid).c_str());

  service.send(SIGTERM);
  return service.wait_for_exit() == 0 ? 0 : 1;
}
