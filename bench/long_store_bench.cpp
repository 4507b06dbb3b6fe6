// Cost of whole-conversation search with long conversations, over the real binary on loopback.
//
// A generator writes, through the vector store itself, a store of N conversations (default
// 10,000) of about 1,500 words each, each with as many windows as the service would make for it,
// filled with random unit vectors rather than embedded (embedding them all would take hours;
// search, memory and opening cost the same for any vectors). The benchmark then starts the
// built binary on that store with a temporary HOME and measures:
//   - the time from start until the service answers (opening the store: loading every window);
//   - search latency over HTTP, the query's embedding included, with N stored;
//   - the service's resident memory (VmRSS) with N stored;
//   - ingest latency of a 2,000-word conversation over HTTP (summary, windows, durable write);
// and, on a second store of M conversations (default 200) written in the layout before windows
// (one embedding per record, no `windowed` column, format version 0), the time the service takes
// to embed them all again in the background after it listens; that figure is per conversation,
// so it scales to any count.
// It runs in a network namespace of its own, where no other process holds port 8000, and refuses
// to run anywhere else:
//
//   tests/support/isolated build/release/long_store_bench [N [M]]    (M = 0 skips the migration)
// The README's benchmark section keeps the figures of a run.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "db.h"
#include "embedding/embedding_model.h"
#include "embedding/text_windows.h"
#include "support/model.h"
#include "support/service_dirs.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "vectorstore/vector_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ostrivane::testing::ServiceProcess;
using ostrivane::testing::TempDir;
using ostrivane::vectorstore::Metadata;
using ostrivane::vectorstore::Record;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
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

std::string vm_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

const std::vector<std::string> WORDS = {
    "model",  "memory", "search", "python",  "kernel", "bread",  "garden",  "travel",
    "budget", "music",  "recipe", "server",  "vector", "query",  "planet",  "history",
    "design", "health", "camera", "energy",  "engine", "market", "poetry",  "coffee",
    "science", "football", "weather", "window", "letter", "bridge", "forest", "castle"};

// `words` words of chat text, different for each seed.
std::string conversation(int seed, int words) {
  std::string text = "User: ";
  for (int w = 0; w < words; ++w) {
    text += WORDS[static_cast<std::size_t>(seed * 7 + w * 13 + (w / 9) * seed) % WORDS.size()];
    text += w % 12 == 11 ? (w % 48 == 47 ? ".\nAssistant: " : ". ") : " ";
  }
  return text;
}

std::vector<float> random_windows(std::size_t windows, std::size_t dimension, std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> values(windows * dimension);
  for (std::size_t w = 0; w < windows; ++w) {
    double norm = 0.0;
    for (std::size_t j = 0; j < dimension; ++j) {
      values[w * dimension + j] = normal(random);
      norm += double{values[w * dimension + j]} * values[w * dimension + j];
    }
    for (std::size_t j = 0; j < dimension; ++j) {
      values[w * dimension + j] = static_cast<float>(values[w * dimension + j] / std::sqrt(norm));
    }
  }
  return values;
}

// Writes `count` conversations of about 1,500 words into the service's store under `home`,
// each with the windows the service would make, or with one window when `old_layout`.
void generate(const fs::path& home, int count, bool old_layout) {
  const auto model = ostrivane::testing::shared_model();
  const fs::path dir = ostrivane::testing::per_user_store(home);
  std::mt19937 random(5);
  std::size_t windows_total = 0;
  const std::vector<ostrivane::TokenId> enders = ostrivane::sentence_enders(model->tokenizer());
  {
    ostrivane::vectorstore::Store store(dir, model);
    auto& collection = store.get_or_create_collection(
        "chat_history", {{"hnsw:space", std::string("cosine")}});
    constexpr int BATCH = 250;
    for (int first = 0; first < count; first += BATCH) {
      std::vector<Record> records;
      std::vector<std::vector<float>> embeddings;
      for (int i = first; i < std::min(count, first + BATCH); ++i) {
        std::string text = conversation(i, 1500);
        const std::vector<ostrivane::TokenId> pieces = model->tokenizer().pieces(text);
        const std::size_t windows =
            old_layout ? 1
                       : ostrivane::plan_windows(pieces.size(),
                                                 ostrivane::sentence_starts(pieces, enders))
                             .size();
        windows_total += windows;
        embeddings.push_back(random_windows(windows, model->dimension(), random));
        records.push_back({"chat-" + std::to_string(i), std::move(text),
                           Metadata{{"platform", std::string("bench")},
                                    {"timestamp", 1.7e9 + i},
                                    {"title", "Conversation " + std::to_string(i)},
                                    {"url", "https://chat.example/c/" + std::to_string(i)}}});
      }
      collection.add_embedded(records, embeddings);
    }
  }
  std::printf("generated %d conversations, %zu windows\n", count, windows_total);
  if (old_layout) {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "store.sqlite3").c_str(), &db);
    sqlite3_exec(db, "ALTER TABLE records DROP COLUMN windowed; PRAGMA user_version = 0;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
}

httplib::Client client() {
  httplib::Client client("127.0.0.1", ostrivane::testing::SERVICE_PORT);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(300, 0);
  return client;
}

const std::vector<std::string> QUERIES = {
    "how do I keep bread fresh", "tuning a database server", "planning a trip to the mountains",
    "a budget for the household", "poems about the weather", "fixing a slow python script",
    "which camera for night photos", "history of the castle", "energy prices next winter",
    "training for a football season"};

void measure_service(int conversations) {
  TempDir home;
  const auto generated = Clock::now();
  generate(home.path(), conversations, false);
  std::printf("generation                                   %8.1f s\n",
              milliseconds_since(generated) / 1000);

  const auto started = Clock::now();
  ServiceProcess service({.home = home.path(), .cwd = home.path(), .repl_id = std::nullopt, .args = {}});
  if (!service.wait_until_serving()) {
    std::cerr << "the service did not start:\n" << service.err() << service.out();
    return;
  }
  std::printf("open (start until answering), %5d stored   %8.0f ms\n", conversations,
              milliseconds_since(started));
  auto http = client();
  std::vector<double> samples;
  const double cpu_before = cpu_milliseconds(service.pid());
  constexpr int SEARCHES = 300;
  for (int i = 0; i < SEARCHES; ++i) {
    const auto start = Clock::now();
    const auto result = http.Post(
        "/search", json{{"query", QUERIES[i % QUERIES.size()]}, {"limit", 5}}.dump(),
        "application/json");
    if (!result || result->status != 200) std::cerr << "search failed\n";
    samples.push_back(milliseconds_since(start));
  }
  std::printf("search over HTTP, %5d stored, median        %8.2f ms (processor time %.1f ms)\n",
              conversations, median(samples), (cpu_milliseconds(service.pid()) - cpu_before) / SEARCHES);
  std::printf("VmRSS with %5d stored                       %s\n", conversations,
              vm_rss(service.pid()).c_str());
  samples.clear();
  const double ingest_cpu_before = cpu_milliseconds(service.pid());
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    const auto result = http.Post(
        "/ingest",
        json{{"platform", "bench"}, {"content", conversation(1'000'000 + i, 2000)}}.dump(),
        "application/json");
    if (!result || result->status != 200) std::cerr << "ingest failed\n";
    samples.push_back(milliseconds_since(start));
  }
  std::printf("ingest of 2,000 words over HTTP, median       %8.0f ms (processor time %.0f ms)\n",
              median(samples), (cpu_milliseconds(service.pid()) - ingest_cpu_before) / 10);
  service.send(SIGTERM);
  service.wait_for_exit();
}

void measure_migration(int conversations) {
  TempDir home;
  generate(home.path(), conversations, true);
  const auto started = Clock::now();
  ServiceProcess service({.home = home.path(), .cwd = home.path(), .repl_id = std::nullopt, .args = {}});
  if (!service.wait_until_serving()) {
    std::cerr << "the service did not start:\n" << service.err() << service.out();
    return;
  }
  const std::string last = std::to_string(conversations) + " of " +
                           std::to_string(conversations) + " done";
  while (service.err().find(last) == std::string::npos && service.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double seconds = milliseconds_since(started) / 1000;
  std::printf("migration of %d conversations of 1,500 words  %8.1f s (%.0f ms each)\n",
              conversations, seconds, seconds * 1000 / conversations);
  service.send(SIGTERM);
  service.wait_for_exit();
}

}  // namespace

int main(int argc, char** argv) {
  const int conversations = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int migrated = argc > 2 ? std::atoi(argv[2]) : 200;
  if (const auto problem = ostrivane::testing::isolation_problem(); !problem.empty()) {
    std::cerr << "not run: " << problem << "\n";
    return 1;
  }
  // The end of the migration is read from its last progress line, which
  // the service prints only for more than MIGRATION_REPORT_RECORDS.
  if (migrated > 0 && static_cast<std::size_t>(migrated) <= ostrivane::MIGRATION_REPORT_RECORDS) {
    std::cerr << "M must be 0 or above " << ostrivane::MIGRATION_REPORT_RECORDS << "\n";
    return 1;
  }
  measure_service(conversations);
  if (migrated > 0) measure_migration(migrated);
  return 0;
}
