// Cost of whole-conversation search with long conversations, over the real binary on loopback.
//
// A generator writes, through the vector store itself, a store of N conversations (default
// 10,000) of about 1,500 words each, each with as many windows as the service would make for it,
// filled with random unit vectors rather than embedded (embedding them all would take hours;
// search, memory and opening cost the same for any vectors). Their words are drawn with Zipf's law
// (exponent 1) from the common English words followed by 20,000 made-up ones, as natural text
// spreads its words, so that a query of ten words drawn the same way holds stop words, common
// words and rare ones. The benchmark then starts the built binary on that store with a temporary
// HOME and measures:
//   - the time from start until the service answers (loading every window and the postings);
//   - POST /chats/search (words and meaning) and POST /search (meaning) over HTTP with ten-word
//     queries, median and 99th percentile, the query's embedding included;
//   - the service's resident memory (VmRSS) with N stored;
//   - ingest latency of a 2,000-word conversation over HTTP (summary, windows, durable write);
//   - DELETE /chats/{id} over HTTP;
// then, the service stopped, in process: Collection::keyword_query alone on the same store and
// queries, and the keyword table's pages (dbstat) per conversation. The keyword table is then
// dropped, leaving the store as the format before it (version 3); BASELINE, a binary of that
// format, is measured on it as the service was (opening, memory, search, ingest), and the built
// binary is started on it again to time its background pass over the words of every record.
// Last, on a second store of M conversations (default 200) written in the layout before windows
// (one embedding per record, no `windowed` column, format version 0), the time the service takes
// to embed them all again in the background after it listens; that figure is per conversation,
// so it scales to any count.
// It runs in a network namespace of its own, where no other process holds port 8000, and refuses
// to run anywhere else:
//
//   tests/support/isolated build/release/long_store_bench [N [M [BASELINE]]]   (M = 0 skips the
//   migration)
// The README's benchmark section keeps the figures of a run.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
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
using ostrivane::vectorstore::Metadata;
using ostrivane::vectorstore::Record;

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

std::string vm_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

// The most frequent English words, most frequent first; the made-up words rank after them.
const std::vector<std::string> ENGLISH = {
    "the",   "of",    "and",   "to",     "a",     "in",    "is",    "you",   "that",  "it",
    "he",    "was",   "for",   "on",     "are",   "as",    "with",  "his",   "they",  "I",
    "at",    "be",    "this",  "have",   "from",  "or",    "one",   "had",   "by",    "word",
    "but",   "not",   "what",  "all",    "were",  "we",    "when",  "your",  "can",   "said",
    "there", "use",   "an",    "each",   "which", "she",   "do",    "how",   "their", "if",
    "will",  "up",    "other", "about",  "out",   "many",  "then",  "them",  "these", "so",
    "some",  "her",   "would", "make",   "like",  "him",   "into",  "time",  "has",   "look",
    "two",   "more",  "write", "go",     "see",   "number", "no",   "way",   "could", "people",
    "my",    "than",  "first", "water",  "been",  "call",  "who",   "oil",   "its",   "now",
    "find",  "long",  "down",  "day",    "did",   "get",   "come",  "made",  "may",   "part"};
constexpr std::size_t MADE_UP = 20'000;

// Pronounceable made-up words, distinct by construction and from the English ones.
std::string made_up_word(std::size_t rank) {
  static const char* const SYLLABLES[] = {"ka", "lo", "mi", "ren", "sa", "tu", "vel", "dor",
                                          "pi", "nu", "gar", "es", "lin", "mo", "qua", "zet"};
  std::string out = "z";
  do {
    out += SYLLABLES[rank % 16];
    rank /= 16;
  } while (rank > 0);
  return out;
}

// Words drawn with Zipf's law over the English words and then the made-up ones.
class ZipfWords {
 public:
  explicit ZipfWords(unsigned seed) : random_(seed) {
    for (const auto& word : ENGLISH) vocabulary_.push_back(word);
    for (std::size_t i = 0; i < MADE_UP; ++i) vocabulary_.push_back(made_up_word(i));
    std::vector<double> weights(vocabulary_.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    ranks_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // `words` words, in sentences of twelve.
  std::string text(int words) {
    std::string out;
    for (int w = 0; w < words; ++w) {
      out += vocabulary_[ranks_(random_)];
      out += w % 12 == 11 ? ". " : " ";
    }
    return out;
  }

  // `words` words of chat text, the speakers taking turns every four sentences.
  std::string conversation(int words) {
    std::string out = "User: ";
    for (int w = 0; w < words; w += 48) {
      out += text(std::min(48, words - w));
      if (w + 48 < words) out += "\nAssistant: ";
    }
    return out;
  }

 private:
  std::mt19937_64 random_;
  std::vector<std::string> vocabulary_;
  std::discrete_distribution<std::size_t> ranks_;
};

std::string chat_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(i));
  return id;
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
  ZipfWords words(11);
  std::size_t windows_total = 0;
  // A made-up word splits into several word pieces where a common English word is one, so the
  // windows are those the service makes for as many English words; every conversation has
  // about as many.
  std::string english = "User: ";
  for (int w = 0; w < 1500; ++w) {
    english += ENGLISH[(w * 37) % ENGLISH.size()] + (w % 12 == 11 ? ". " : " ");
  }
  const std::vector<ostrivane::TokenId> pieces = model->tokenizer().pieces(english);
  const std::size_t english_windows =
      ostrivane::plan_windows(pieces.size(),
                              ostrivane::sentence_starts(pieces,
                                                         ostrivane::sentence_enders(model->tokenizer())))
          .size();
  {
    ostrivane::vectorstore::Store store(dir, model);
    auto& collection = store.get_or_create_collection(
        "chat_history", {{"hnsw:space", std::string("cosine")}});
    constexpr int BATCH = 250;
    for (int first = 0; first < count; first += BATCH) {
      std::vector<Record> records;
      std::vector<std::vector<float>> embeddings;
      for (int i = first; i < std::min(count, first + BATCH); ++i) {
        std::string text = words.conversation(1500);
        const std::size_t windows = old_layout ? 1 : english_windows;
        windows_total += windows;
        embeddings.push_back(random_windows(windows, model->dimension(), random));
        records.push_back({chat_id(i), std::move(text),
                           Metadata{{"platform", std::string("bench")},
                                    {"timestamp", 1.7e9 + i},
                                    {"title", words.text(4)},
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

std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five;
  loadavg >> one >> five;
  return "load " + one + " " + five;
}

void report(const std::string& what, std::vector<double> samples, double cpu_each) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-46s median %8.2f ms, p99 %8.2f ms (processor time %.2f ms; %s)\n", what.c_str(),
              samples[samples.size() / 2], samples[samples.size() * 99 / 100], cpu_each,
              load_average().c_str());
}

// Times `count` requests made by `request(i)` to the service, which must answer `status`.
void time_requests(const std::string& what, const ServiceProcess& service, int count,
                   const std::function<httplib::Result(int i)>& request, int status = 200) {
  std::vector<double> samples;
  const double cpu_before = cpu_milliseconds(service.pid());
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const auto result = request(i);
    samples.push_back(milliseconds_since(start));
    if (!result || result->status != status) std::cerr << what << ": failed\n";
  }
  report(what, samples, (cpu_milliseconds(service.pid()) - cpu_before) / count);
}

// Starts `binary` on the store under `home`; nothing when it does not answer.
std::unique_ptr<ServiceProcess> start(const fs::path& binary, const fs::path& home,
                                    const std::string& name, int stored) {
  const auto started = Clock::now();
  auto service = std::make_unique<ServiceProcess>(
      ServiceProcess::Options{.binary = binary, .home = home, .cwd = home, .repl_id = std::nullopt,
                              .args = {}});
  if (!service->wait_until_serving()) {
    std::cerr << "the service did not start:\n" << service->err() << service->out();
    return nullptr;
  }
  std::printf("%s: open (start until answering), %5d stored %8.0f ms (processor time %.0f ms; %s)\n",
              name.c_str(), stored, milliseconds_since(started), cpu_milliseconds(service->pid()),
              load_average().c_str());
  return service;
}

void stop(ServiceProcess& service) {
  service.send(SIGTERM);
  service.wait_for_exit();
}

// Searches by both routes, then ingests ten conversations of 2,000 words.
void measure_requests(const std::string& name, ServiceProcess& service,
                      const std::vector<std::string>& queries, bool by_words) {
  auto http = client();
  const auto search = [&](const char* route) {
    return [&http, &queries, route](int i) {
      return http.Post(route, json{{"query", queries[i % queries.size()]}, {"limit", 5}}.dump(),
                       "application/json");
    };
  };
  constexpr int SEARCHES = 300;
  if (by_words) time_requests(name + ": POST /chats/search", service, SEARCHES, search("/chats/search"));
  time_requests(name + ": POST /search", service, SEARCHES, search("/search"));
  std::printf("%s: VmRSS %s\n", name.c_str(), vm_rss(service.pid()).c_str());
  ZipfWords words(1'000'000);
  time_requests(name + ": ingest of 2,000 words", service, 10, [&](int) {
    return http.Post("/ingest",
                     json{{"platform", "bench"}, {"content", words.conversation(2000)}}.dump(),
                     "application/json");
  });
}

// Whether the word pass's last progress line, "<done> of <total> done", has done == total.
bool words_indexed(const std::string& progress) {
  const std::string prefix = "for words: ";
  const auto at = progress.rfind(prefix);
  if (at == std::string::npos) return false;
  std::istringstream line(progress.substr(at + prefix.size()));
  std::size_t done = 0, total = 0;
  std::string of;
  return static_cast<bool>(line >> done >> of >> total) && done == total;
}

void measure_service(int conversations, const std::optional<fs::path>& baseline) {
  TempDir home;
  const auto generated = Clock::now();
  generate(home.path(), conversations, false);
  std::printf("generation                                   %8.1f s\n",
              milliseconds_since(generated) / 1000);
  ZipfWords words(23);
  std::vector<std::string> queries;
  for (int q = 0; q < 100; ++q) queries.push_back(words.text(10));
  const fs::path database = ostrivane::testing::per_user_store(home.path()) / "store.sqlite3";

  constexpr int DELETES = 20;
  {
    auto service = start(OSTRIVANE_BINARY, home.path(), "built", conversations);
    if (!service) return;
    measure_requests("built", *service, queries, true);
    auto http = client();
    time_requests("built: DELETE /chats/{id}", *service, DELETES, [&](int i) {
      return http.Delete("/chats/" + chat_id(i * (conversations / DELETES)));
    });
    stop(*service);
  }

  {
    const auto opened = Clock::now();
    ostrivane::vectorstore::Store store(ostrivane::testing::per_user_store(home.path()),
                                        ostrivane::testing::shared_model());
    auto& collection = store.get_or_create_collection("chat_history", {});
    std::printf("in process: Store and collection opened         %8.0f ms (%s)\n",
                milliseconds_since(opened), load_average().c_str());
    std::vector<double> samples;
    for (int round = 0; round < 3; ++round) {
      for (const auto& query : queries) {
        const auto start = Clock::now();
        collection.keyword_query(query, ostrivane::SEARCH_DEPTH);
        samples.push_back(milliseconds_since(start));
      }
    }
    std::sort(samples.begin(), samples.end());
    std::printf("in process: keyword_query, ten words, n = %lld   median %8.2f ms, p99 %8.2f ms (%s)\n",
                static_cast<long long>(ostrivane::SEARCH_DEPTH), samples[samples.size() / 2],
                samples[samples.size() * 99 / 100], load_average().c_str());
  }

  const double table = std::stod(
      run_sql(database, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'keyword_records'"));
  const auto with_table = fs::file_size(database);
  run_sql(database, "DROP TABLE keyword_records");
  run_sql(database, "PRAGMA user_version = 3");
  run_sql(database, "VACUUM");
  const auto without_table = fs::file_size(database);
  std::printf("keyword table (dbstat) %.1f MB, %.1f kB per conversation; file %.1f MB with it, "
              "%.1f MB without\n",
              table / 1e6, table / 1e3 / conversations, static_cast<double>(with_table) / 1e6,
              static_cast<double>(without_table) / 1e6);

  const int stored = conversations - DELETES + 10;
  if (baseline) {
    auto service = start(*baseline, home.path(), "baseline", stored);
    if (!service) return;
    measure_requests("baseline", *service, queries, false);
    stop(*service);
  }

  const auto started = Clock::now();
  auto service = start(OSTRIVANE_BINARY, home.path(), "built, words not indexed", stored);
  if (!service) return;
  while (!words_indexed(service->err()) && service->running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double seconds = milliseconds_since(started) / 1000;
  std::printf("background word pass from start, %d conversations %8.1f s, %.0f conversations/s "
              "(processor time %.1f s; %s)\n",
              stored, seconds, stored / seconds, cpu_milliseconds(service->pid()) / 1000,
              load_average().c_str());
  stop(*service);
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
  stop(service);
}

}  // namespace

int main(int argc, char** argv) {
  const int conversations = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int migrated = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::optional<fs::path> baseline =
      argc > 3 ? std::optional<fs::path>(argv[3]) : std::nullopt;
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
  measure_service(conversations, baseline);
  if (migrated > 0) measure_migration(migrated);
  return 0;
}
