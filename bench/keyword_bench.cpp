// Cost of the keyword index at scale, through the vector store itself (no service, no model
// inference). A generator writes N conversations (default 10,000) of about 1,500 words each,
// drawn from a vocabulary of 60,000 made-up words with Zipf's law (exponent 1), as natural text
// spreads its words, each with a title of four words and one unit window (the windows cost the
// same with or without words). It then prints:
//   - the mean time of keyword_query for queries of ten words drawn from the same law, and of
//     the same with only words of the 200 most frequent (the longest posting lists);
//   - the pages of the keyword table (dbstat), per conversation;
//   - the time of one remove(), its checkpoint included;
//   - the time to split a 2,000-word conversation into its words and write them in a
//     transaction of its own (what an add spends on the words), and to put them in memory;
//   - the postings' size: distinct terms, postings, and the resident memory they take;
//   - the time to build them when the store opens the collection, split into reading the rows
//     from SQLite, parsing them, and putting them in memory;
//   - SQLite's quick check of the whole database on a new connection, warm and, when the
//     process may drop the page cache (root), cold;
//   - opening the store as the service does: the time until the words of the WORDS_AT_OPEN most
//     recent conversations are in memory, then vectorstore::WordLoading for the others, and the
//     resident memory once all are in;
//   - the background pass's rate: the words of 500 conversations dropped, format version 3,
//     reopened and vectorstore::WordIndexing run over them.
//
//   build/release/keyword_bench [N [DIR]]
//
// With DIR the store is kept there, and a store already there is measured as it is.

#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "db.h"
#include "support/first_value.h"
#include "support/model.h"
#include "support/temp_dir.h"
#include "vectorstore/index/keyword_index.h"
#include "vectorstore/index/word_counts.h"
#include "vectorstore/tables/keyword_table.h"
#include "vectorstore/tables/sqlite_database.h"
#include "vectorstore/upgrade_passes.h"
#include "vectorstore/vector_store.h"

namespace {

using ostrivane::testing::run_sql;

using Clock = std::chrono::steady_clock;
using namespace ostrivane::vectorstore;

constexpr std::size_t VOCABULARY = 60000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory, once the allocator has given back what it can.
double resident_mib() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  double size = 0;
  double resident = 0;
  statm >> size >> resident;
  return resident * 4096 / (1024 * 1024);
}

// The seconds of PRAGMA quick_check on a connection of its own, as the store opens it.
double quick_check_seconds(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  const auto start = Clock::now();
  std::string verdict;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_exec(
          db, "PRAGMA quick_check(3)",
          [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0];
            return 0;
          },
          &verdict, nullptr) != SQLITE_OK ||
      verdict != "ok") {
    std::fprintf(stderr, "quick check failed: %s\n", verdict.c_str());
    std::exit(1);
  }
  sqlite3_close(db);
  return seconds_since(start);
}

bool drop_page_cache() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  return static_cast<bool>(drop);
}

// Pronounceable made-up words, distinct by construction.
std::string word(std::size_t rank) {
  static const char* const SYLLABLES[] = {"ka", "lo", "mi", "ren", "sa", "tu", "vel", "dor",
                                          "pi", "nu", "gar", "es", "lin", "mo", "qua", "zet"};
  std::string out;
  do {
    out += SYLLABLES[rank % 16];
    rank /= 16;
  } while (rank > 0);
  return out;
}

class ZipfWords {
 public:
  explicit ZipfWords(unsigned seed) : random_(seed) {
    std::vector<double> weights(VOCABULARY);
    for (std::size_t i = 0; i < VOCABULARY; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    ranks_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  std::string text(std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      out += word(ranks_(random_));
      out += (i % 15 == 14) ? ". " : " ";
    }
    return out;
  }
  std::size_t rank() { return ranks_(random_); }

 private:
  std::mt19937_64 random_;
  std::discrete_distribution<std::size_t> ranks_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  ostrivane::testing::TempDir temp;
  const std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2]) : temp.path();
  const auto database = dir / "store.sqlite3";
  const auto model = ostrivane::testing::shared_model();
  std::vector<float> window(model->dimension(), 0.0f);
  window[0] = 1;
  ZipfWords words(7);

  const bool reused = std::filesystem::exists(database);
  auto store = std::make_unique<Store>(dir, ostrivane::testing::shared_embedder());
  Collection* chats = &store->get_or_create_collection("chats", {});
  const auto written = Clock::now();
  constexpr std::size_t BATCH = 50;
  for (std::size_t i = reused ? n : 0; i < n; i += BATCH) {
    std::vector<Record> records;
    for (std::size_t j = i; j < std::min(n, i + BATCH); ++j) {
      records.push_back({std::to_string(j), words.text(1500), {{"title", words.text(4)}}});
    }
    chats->add_embedded(records, std::vector<std::vector<float>>(records.size(), window));
  }
  if (!reused) {
    std::printf("%zu conversations written in %.1f s (batches of %zu)\n", n,
                seconds_since(written), BATCH);
  }

  auto time_queries = [&](const char* name, auto make_query) {
    constexpr int QUERIES = 50;
    std::vector<std::string> queries;
    for (int q = 0; q < QUERIES; ++q) queries.push_back(make_query());
    const auto start = Clock::now();
    std::size_t found = 0;
    for (const auto& query : queries) found += chats->keyword_query(query, 10).size();
    std::printf("keyword_query, ten %s words: %.2f ms (mean of %d, %zu results)\n", name,
                1000 * seconds_since(start) / QUERIES, QUERIES, found);
  };
  time_queries("Zipf-drawn", [&] { return words.text(10); });
  std::mt19937 common(3);
  time_queries("of the 200 most frequent", [&] {
    std::string query;
    for (int w = 0; w < 10; ++w) query += word(common() % 200) + " ";
    return query;
  });

  const auto start_remove = Clock::now();
  const std::string removed = std::to_string(n / 2);
  const auto kept = chats->get(removed);
  chats->remove(removed);
  std::printf("remove(): %.1f ms\n", 1000 * seconds_since(start_remove));
  // Put back, so that a kept store stays whole for the next run.
  if (kept) chats->add_embedded({*kept}, {window});
  store.reset();

  const std::string pages = run_sql(
      database,
      "SELECT SUM(pgsize) FROM dbstat WHERE name = 'keyword_records'");
  std::printf("keyword table: %.1f MB, %.1f kB per conversation; database %.1f MB\n",
              std::stod(pages) / 1e6, std::stod(pages) / 1e3 / static_cast<double>(n),
              static_cast<double>(std::filesystem::file_size(database)) / 1e6);

  {
    SqliteDatabase direct(database);
    const Record record{"extra", words.text(2000), {{"title", words.text(4)}}};
    constexpr int TIMES = 20;
    double writing = 0;
    KeywordIndex in_memory;
    double adding = 0;
    for (int t = 0; t < TIMES; ++t) {
      const auto start = Clock::now();
      const RecordWords split = words_of(record);
      Transaction transaction(direct);
      write_record_words(direct, 1, 1000000 + t, split);
      transaction.commit();
      writing += seconds_since(start);
      const auto start_adding = Clock::now();
      in_memory.add(1000000 + t, split);
      adding += seconds_since(start_adding);
    }
    std::printf("words of a 2,000-word conversation: split and written %.2f ms (commit "
                "included), put in memory %.3f ms (mean of %d)\n",
                1000 * writing / TIMES, 1000 * adding / TIMES, TIMES);
    run_sql(database, "DELETE FROM keyword_records WHERE record >= 1000000");
    const auto start_read = Clock::now();
    std::size_t bytes = 0;
    load_record_words(direct, 1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max(), [&](std::int64_t, RecordWords record_words) {
      bytes += record_words.terms.size();
    });
    const double reading = seconds_since(start_read);
    const auto start_parse = Clock::now();
    std::size_t postings = 0;
    load_record_words(direct, 1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max(), [&](std::int64_t number, RecordWords record_words) {
      for_each_term(number, record_words.terms,
                    [&](std::string_view, std::uint32_t, std::uint32_t) { ++postings; });
    });
    const double parsing = seconds_since(start_parse) - reading;
    const double before = resident_mib();
    const auto start_load = Clock::now();
    KeywordIndex loaded;
    load_record_words(direct, 1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max(), [&](std::int64_t number, RecordWords record_words) {
      loaded.add(number, record_words);
    });
    const double loading = seconds_since(start_load);
    std::printf("postings of %zu conversations: %zu postings (%.0f per conversation) in %.1f MB of"
                " rows; %.1f MiB resident\n",
                loaded.records(), postings,
                static_cast<double>(postings) / static_cast<double>(loaded.records()),
                static_cast<double>(bytes) / 1e6, resident_mib() - before);
    std::unordered_set<std::string> terms;
    load_record_words(direct, 1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max(), [&](std::int64_t number, RecordWords record_words) {
      for_each_term(number, record_words.terms,
                    [&](std::string_view term, std::uint32_t, std::uint32_t) {
                      terms.emplace(term);
                    });
    });
    std::printf("%zu distinct terms\n", terms.size());
    std::printf("building them: %.2f s, of which reading the rows %.2f s, parsing %.2f s, putting"
                " in memory %.2f s\n",
                loading, reading, parsing, loading - reading - parsing);
  }

  {
    const double before = resident_mib();
    const auto start_open = Clock::now();
    Store opened(dir, ostrivane::testing::shared_embedder(), StoreOptions{.check = StoreOptions::Check::later});
    Collection& collection = opened.get_or_create_collection("chats", {}, ostrivane::WORDS_AT_OPEN);
    const double opening = seconds_since(start_open);
    const auto start_rest = Clock::now();
    ostrivane::vectorstore::WordLoading(collection).run([](std::size_t, std::size_t) {}, {});
    std::printf("opening as the service does: %.2f s with the words of the %zu most recent, the"
                " other %zu loaded after in %.2f s; %.0f MiB resident for the store\n",
                opening, std::min(n, ostrivane::WORDS_AT_OPEN),
                n > ostrivane::WORDS_AT_OPEN ? n - ostrivane::WORDS_AT_OPEN : 0,
                seconds_since(start_rest), resident_mib() - before);
  }

  std::printf("quick check of %.2f GB: %.2f s warm", 
              static_cast<double>(std::filesystem::file_size(database)) / 1e9,
              quick_check_seconds(database));
  if (drop_page_cache()) std::printf(", %.2f s cold", quick_check_seconds(database));
  std::printf("\n");

  for (const char* sql :
       {"DELETE FROM keyword_records WHERE record IN"
        " (SELECT record FROM keyword_records ORDER BY record LIMIT 500)",
        "PRAGMA user_version = 3"}) {
    run_sql(database, sql);
  }
  store = std::make_unique<Store>(dir, ostrivane::testing::shared_embedder());
  chats = &store->get_or_create_collection("chats", {});
  const std::size_t left = ostrivane::vectorstore::WordIndexing(*chats).left();
  const auto start_pass = Clock::now();
  ostrivane::vectorstore::WordIndexing(*chats).run([](std::size_t, std::size_t) {}, {});
  const double pass = seconds_since(start_pass);
  std::printf("background pass: %zu conversations in %.1f s, %.0f conversations/s\n", left, pass,
              static_cast<double>(left) / pass);
  return 0;
}
