// Speed of the vector store: search with and without the query's embedding,
// writes with and without the document's embedding, opening a large store
// and the quick check of its database that opening runs, the memory a record
// takes, a page by a metadata number, and a removal.
//
// Large stores are filled through Collection::add_embedded with random unit
// vectors, each stored once in a temporary directory and removed at exit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/model.h"
#include "support/random_vectors.h"
#include "support/temp_dir.h"
#include "vectorstore/index/embedding_index.h"
#include "vectorstore/index/nearest_rows.h"
#include "vectorstore/index/window_index.h"
#include "vectorstore/vector_store.h"

namespace {

namespace fs = std::filesystem;
using ostrivane::vectorstore::Collection;
using ostrivane::vectorstore::Metadata;
using ostrivane::vectorstore::Record;
using ostrivane::vectorstore::RecordFilter;
using ostrivane::vectorstore::Store;
using ostrivane::vectorstore::Tombstone;
using ostrivane::testing::random_unit;
using ostrivane::testing::TempDir;

constexpr std::size_t DIMENSION = 384;


// A record shaped like a stored conversation: a few metadata keys.
Record record(std::int64_t i, std::string document) {
  return {"record-" + std::to_string(i), std::move(document),
          Metadata{{"platform", std::string("bench")},
                   {"timestamp", static_cast<double>(i)},
                   {"url", "https://chat.example.test/c/" + std::to_string(i)}}};
}

// About 250 word pieces of chat text: near the model's cut of 256.
std::string long_text(std::int64_t i) {
  std::string text = "Conversation " + std::to_string(i) + ": ";
  for (int k = 0; k < 40; ++k) text += "the user asks how to tune the database index, ";
  return text;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A store in its own directory holding `records` records with random
// embeddings, made once per size.
struct FilledStore {
  explicit FilledStore(std::int64_t records) {
    std::mt19937 random(7);
    Store store(dir.path(), ostrivane::testing::shared_embedder());
    Collection& collection = store.get_or_create_collection("bench", {});
    constexpr std::int64_t BATCH = 1000;
    for (std::int64_t first = 0; first < records; first += BATCH) {
      std::vector<Record> batch;
      std::vector<std::vector<float>> embeddings;
      for (std::int64_t i = first; i < std::min(records, first + BATCH); ++i) {
        batch.push_back(record(i, "short document " + std::to_string(i)));
        embeddings.push_back(random_unit(DIMENSION, random));
      }
      collection.add_embedded(batch, embeddings);
    }
  }

  TempDir dir;
};

FilledStore& filled(std::int64_t records) {
  static std::map<std::int64_t, std::unique_ptr<FilledStore>> stores;
  auto& store = stores[records];
  if (!store) store = std::make_unique<FilledStore>(records);
  return *store;
}

// The float scan and selection alone, over a matrix of random unit vectors.
void BM_NearestRows(benchmark::State& state) {
  std::mt19937 random(1);
  std::vector<float> matrix;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const auto row = random_unit(DIMENSION, random);
    matrix.insert(matrix.end(), row.begin(), row.end());
  }
  const auto query = random_unit(DIMENSION, random);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrivane::vectorstore::nearest_rows(matrix, query, 10));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NearestRows)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The scan of half-precision windows and the float re-rank alone: range(0) records of 16
// windows each, the float windows held in memory here.
void BM_WindowIndexNearest(benchmark::State& state) {
  constexpr std::size_t WINDOWS = 16;
  std::mt19937 random(3);
  ostrivane::vectorstore::WindowIndex index(DIMENSION);
  std::vector<std::vector<float>> exact;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    std::vector<float> windows;
    for (std::size_t w = 0; w < WINDOWS; ++w) {
      const auto row = random_unit(DIMENSION, random);
      windows.insert(windows.end(), row.begin(), row.end());
    }
    exact.push_back(std::move(windows));
  }
  for (const auto& windows : exact) {
    index.append(ostrivane::vectorstore::RecordWindows::of(windows, DIMENSION));
  }
  const auto query = random_unit(DIMENSION, random);
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.nearest(query, 10, [&](std::size_t slot) { return exact[slot]; }));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * WINDOWS);
}
BENCHMARK(BM_WindowIndexNearest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Windows clustered as a sentence model's are: every topic shares one
// direction, each record lies near a topic, its 24 windows near the record.
// A record's windows are a function of its number alone, so that the exact
// ranking makes them again instead of holding gigabytes of floats.
class ClusteredRecords {
 public:
  static constexpr std::size_t WINDOWS = 24;

  ClusteredRecords() {
    Noise noise(1);
    const auto common = noise.near(std::vector<float>(DIMENSION, 0.0f), 1.0);
    for (std::size_t t = 0; t < TOPICS; ++t) topics_.push_back(noise.near(common, 1.2));
  }

  std::vector<float> windows(std::size_t record) const {
    Noise noise(record + 2);
    const auto centre = noise.near(topics_[noise.next() % TOPICS], 0.6);
    std::vector<float> windows;
    for (std::size_t w = 0; w < WINDOWS; ++w) {
      const auto window = noise.near(centre, 0.5);
      windows.insert(windows.end(), window.begin(), window.end());
    }
    return windows;
  }

  // A query near a topic, as a question about a subject is near the
  // conversations about it.
  std::vector<float> query(std::size_t q) const {
    Noise noise(q + (std::size_t{1} << 40));
    return noise.near(noise.near(topics_[noise.next() % TOPICS], 0.6), 0.6);
  }

 private:
  static constexpr std::size_t TOPICS = 2000;

  // Uniform noise of unit variance from xorshift: fast enough to make
  // millions of windows.
  struct Noise {
    explicit Noise(std::uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 1) {}
    std::uint64_t next() {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    }
    std::vector<float> near(std::vector<float> v, double spread) {
      const double scale = spread / std::sqrt(double{DIMENSION}) * std::sqrt(12.0);
      double norm = 0.0;
      for (float& x : v) {
        x += static_cast<float>(scale * (static_cast<double>(next() >> 11) * 0x1p-53 - 0.5));
        norm += double{x} * x;
      }
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
      return v;
    }
    std::uint64_t state;
  };

  std::vector<std::vector<float>> topics_;
};

const ClusteredRecords& clustered() {
  static const ClusteredRecords records;
  return records;
}

// An index of `records` clustered records in the exact tier or the compact
// one, made once per size and tier.
const ostrivane::vectorstore::EmbeddingIndex& clustered_index(std::int64_t records, bool exact) {
  using ostrivane::vectorstore::EmbeddingIndex;
  static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<EmbeddingIndex>> indexes;
  auto& index = indexes[{records, exact}];
  if (!index) {
    index = std::make_unique<EmbeddingIndex>(DIMENSION, exact ? SIZE_MAX : 0);
    index->reserve(static_cast<std::size_t>(records), records * ClusteredRecords::WINDOWS);
    for (std::int64_t i = 0; i < records; ++i) {
      const auto windows = clustered().windows(static_cast<std::size_t>(i));
      auto entry = EmbeddingIndex::Entry::of(windows, DIMENSION);
      if (!exact) entry.halves.reset();
      index->append(i, std::move(entry));
    }
  }
  return *index;
}

// One search of the 10 nearest in memory, range(0) records of 24 windows
// (10,000 records: 240,000 windows), range(1) 1 for the exact tier, 0 for
// the codes; the float windows of the ranked records are made again, which
// the counter rank_ms says takes, so that the time of the scan is the rest.
void BM_TierNearest(benchmark::State& state) {
  const auto& index = clustered_index(state.range(0), state.range(1) != 0);
  std::size_t q = 0;
  double ranking = 0.0;
  for (auto _ : state) {
    const auto query = clustered().query(q++);
    benchmark::DoNotOptimize(index.nearest(query, 10, [&](std::int64_t record) {
      const auto start = std::chrono::steady_clock::now();
      auto windows = clustered().windows(static_cast<std::size_t>(record));
      ranking += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      return windows;
    }));
  }
  state.counters["rank_ms"] = ranking / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0) *
                          static_cast<std::int64_t>(ClusteredRecords::WINDOWS));
}
BENCHMARK(BM_TierNearest)
    ->ArgNames({"records", "exact"})
    ->ArgsProduct({{10000, 41667, 100000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Recall of the 10 nearest by the codes against the exact tier (which ranks
// as a float scan of every window does) over 1,000 queries, on range(0)
// clustered records of 24 windows.
void BM_CodeRecall(benchmark::State& state) {
  const auto& exact = clustered_index(state.range(0), true);
  const auto& codes = clustered_index(state.range(0), false);
  const auto windows = [](std::int64_t record) {
    return clustered().windows(static_cast<std::size_t>(record));
  };
  constexpr std::size_t QUERIES = 1000;
  std::size_t found = 0;
  std::size_t expected = 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < QUERIES; ++q) {
      const auto query = clustered().query(q);
      const auto reference = exact.nearest(query, 10, windows);
      const auto answer = codes.nearest(query, 10, windows);
      for (const auto& want : reference) {
        found += std::count_if(answer.begin(), answer.end(),
                               [&](const auto& got) { return got.record == want.record; });
      }
      expected += reference.size();
    }
  }
  state.counters["recall_at_10"] = static_cast<double>(found) / static_cast<double>(expected);
}
BENCHMARK(BM_CodeRecall)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

// A store of range(0) clustered records of 24 windows, made once per size.
struct ClusteredStore {
  explicit ClusteredStore(std::int64_t records) {
    Store store(dir.path(), ostrivane::testing::shared_embedder());
    Collection& collection = store.get_or_create_collection("bench", {});
    constexpr std::int64_t BATCH = 500;
    for (std::int64_t first = 0; first < records; first += BATCH) {
      std::vector<Record> batch;
      std::vector<std::vector<float>> embeddings;
      for (std::int64_t i = first; i < std::min(records, first + BATCH); ++i) {
        batch.push_back(record(i, "short document " + std::to_string(i)));
        embeddings.push_back(clustered().windows(static_cast<std::size_t>(i)));
      }
      collection.add_embedded(batch, embeddings);
    }
  }
  TempDir dir;
};

const fs::path& clustered_store(std::int64_t records) {
  static std::map<std::int64_t, std::unique_ptr<ClusteredStore>> stores;
  auto& store = stores[records];
  if (!store) store = std::make_unique<ClusteredStore>(records);
  return store->dir.path();
}

// Opening a store of range(0) clustered records of 24 windows with the
// default threshold, and one search of the 10 nearest in it, its embedding
// given, the float windows of the candidates read from the database.
// Counters: the time to open and the resident memory the open collection
// takes, in all.
void BM_ClusteredStoreQuery(benchmark::State& state) {
  const fs::path& dir = clustered_store(state.range(0));
  ostrivane::testing::shared_embedder();  // made before the measure
  const std::size_t before = resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  Store store(dir, ostrivane::testing::shared_embedder());
  Collection& collection = store.get_or_create_collection("bench", {});
  state.counters["open_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["resident_mb"] = static_cast<double>(resident_bytes() - before) / 1e6;
  std::size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(collection.query_embedded(clustered().query(q++), 10));
}
BENCHMARK(BM_ClusteredStoreQuery)->Arg(10000)->Arg(41667)->Arg(100000)->Unit(benchmark::kMillisecond);

// A query for the 10 nearest records, its embedding given: the in-memory
// scan plus reading the 10 winners from the database.
void BM_QueryEmbedded(benchmark::State& state) {
  Store store(filled(state.range(0)).dir.path(), ostrivane::testing::shared_embedder());
  Collection& collection = store.get_or_create_collection("bench", {});
  std::mt19937 random(2);
  const auto query = random_unit(DIMENSION, random);
  for (auto _ : state) benchmark::DoNotOptimize(collection.query_embedded(query, 10));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueryEmbedded)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// As BM_QueryEmbedded, with a filter read from the metadata index: the
// records whose timestamp lies in the first half (range(1) = 0), or every
// record through its platform (range(1) = 1), the most a filter adds.
void BM_QueryEmbeddedFiltered(benchmark::State& state) {
  Store store(filled(state.range(0)).dir.path(), ostrivane::testing::shared_embedder());
  Collection& collection = store.get_or_create_collection("bench", {});
  std::mt19937 random(2);
  const auto query = random_unit(DIMENSION, random);
  RecordFilter filter;
  if (state.range(1) == 0) {
    filter.number = RecordFilter::NumberIn{"timestamp", 0.0, state.range(0) / 2.0 - 1.0};
  } else {
    filter.text = RecordFilter::TextIn{"platform", {"bench"}};
  }
  for (auto _ : state) benchmark::DoNotOptimize(collection.query_embedded(query, 10, filter));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueryEmbeddedFiltered)
    ->ArgNames({"records", "all"})
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The same, with the query text embedded by the model.
void BM_Query(benchmark::State& state) {
  Store store(filled(state.range(0)).dir.path(), ostrivane::testing::shared_embedder());
  Collection& collection = store.get_or_create_collection("bench", {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(collection.query("how do I tune a database index?", 10));
  }
}
BENCHMARK(BM_Query)->Arg(10000)->Unit(benchmark::kMillisecond);

// One durable write per iteration, with the document embedded by the model
// (a text of about 250 pieces) or with a random embedding given.
void write(Collection& collection, bool update, bool embed, Record written,
           std::mt19937& random) {
  if (embed) {
    update ? collection.update({written}) : collection.add({written});
  } else {
    const std::vector<std::vector<float>> embedding{random_unit(DIMENSION, random)};
    update ? collection.update_embedded({written}, embedding)
           : collection.add_embedded({written}, embedding);
  }
}

// Adds to a store that starts empty.
void BM_Add(benchmark::State& state) {
  TempDir dir;
  Store store(dir.path(), ostrivane::testing::shared_embedder());
  Collection& collection = store.get_or_create_collection("bench", {});
  std::mt19937 random(3);
  std::int64_t i = 0;
  for (auto _ : state) {
    write(collection, false, state.range(0) != 0, record(i, long_text(i)), random);
    ++i;
  }
}
BENCHMARK(BM_Add)->ArgName("embed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Updates the records of a store of 10k records in turn.
void BM_Update(benchmark::State& state) {
  constexpr std::int64_t RECORDS = 10000;
  Store store(filled(RECORDS).dir.path(), ostrivane::testing::shared_embedder());
  Collection& collection = store.get_or_create_collection("bench", {});
  std::mt19937 random(4);
  std::int64_t i = 0;
  for (auto _ : state) {
    write(collection, true, state.range(0) != 0, record(i % RECORDS, long_text(i)), random);
    ++i;
  }
}
BENCHMARK(BM_Update)->ArgName("embed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Opening a store and its collection: reading every embedding into memory.
// Counters: resident memory the open collection takes per record, and the
// database's size on disk per record.
void BM_Open(benchmark::State& state) {
  const auto& dir = filled(state.range(0)).dir.path();
  ostrivane::testing::shared_embedder();  // made before the measure
  std::size_t grown = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    Store store(dir, ostrivane::testing::shared_embedder());
    benchmark::DoNotOptimize(store.get_or_create_collection("bench", {}).count());
    grown += resident_bytes() - before;
  }
  const double records = static_cast<double>(state.range(0));
  state.counters["memory_per_record"] = static_cast<double>(grown) / state.iterations() / records;
  state.counters["disk_per_record"] =
      static_cast<double>(fs::file_size(dir / "store.sqlite3")) / records;
}
BENCHMARK(BM_Open)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// SQLite's quick check of a store's whole database on a new connection, as
// opening a store runs it (with the file in the system's cache). Counter: the
// database's size in megabytes.
void BM_QuickCheck(benchmark::State& state) {
  const fs::path file = filled(state.range(0)).dir.path() / "store.sqlite3";
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string verdict;
    const auto keep = [](void* out, int, char** values, char**) {
      *static_cast<std::string*>(out) += values[0];
      return 0;
    };
    if (sqlite3_exec(db, "PRAGMA quick_check", keep, &verdict, nullptr) != SQLITE_OK ||
        verdict != "ok") {
      state.SkipWithError(("quick check failed: " + verdict).c_str());
    }
    sqlite3_close(db);
  }
  state.counters["megabytes"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_QuickCheck)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One page of 20 records by their "timestamp", newest first, starting after a
// position in the middle of the store.
void BM_PageBefore(benchmark::State& state) {
  Store store(filled(state.range(0)).dir.path(), ostrivane::testing::shared_embedder());
  Collection& collection = store.get_or_create_collection("bench", {});
  const ostrivane::vectorstore::PagePosition middle{static_cast<double>(state.range(0) / 2),
                                                    "record-" + std::to_string(state.range(0) / 2)};
  for (auto _ : state) benchmark::DoNotOptimize(collection.page_before("timestamp", middle, 20));
}
BENCHMARK(BM_PageBefore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Removing one record with a tombstone, as the service deletes (its rows and
// the tombstone in one transaction, its place in memory and the checkpoint of
// the log); the record is read before and added back after, clearing the
// tombstone, untimed, so that the store keeps its size.
void BM_Remove(benchmark::State& state) {
  Store store(filled(state.range(0)).dir.path(), ostrivane::testing::shared_embedder());
  Collection& collection = store.get_or_create_collection("bench", {});
  std::mt19937 random(5);
  std::int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Record removed = *collection.get("record-" + std::to_string(i++));
    state.ResumeTiming();
    if (!collection.remove(removed.id, Tombstone{removed.id, 1700000000})) {
      state.SkipWithError("nothing removed");
    }
    state.PauseTiming();
    const std::vector<std::string> cleared{removed.id};
    collection.add_embedded({removed}, {random_unit(DIMENSION, random)}, cleared);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Remove)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

