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

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "embedding/embedding_model.h"
#include "support/model.h"
#include "support/temp_dir.h"
#include "vectorstore/nearest_rows.h"
#include "vectorstore/vector_store.h"
#include "vectorstore/window_index.h"

namespace {

namespace fs = std::filesystem;
using ostrivane::EmbeddingModel;
using ostrivane::vectorstore::Collection;
using ostrivane::vectorstore::Metadata;
using ostrivane::vectorstore::Record;
using ostrivane::vectorstore::RecordFilter;
using ostrivane::vectorstore::Store;
using ostrivane::vectorstore::Tombstone;
using ostrivane::testing::TempDir;

constexpr std::size_t DIMENSION = 384;

std::shared_ptr<const EmbeddingModel> model() { return ostrivane::testing::shared_model(); }

std::vector<float> random_unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(DIMENSION);
  double norm = 0.0;
  for (auto& x : v) {
    x = normal(random);
    norm += double{x} * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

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
    Store store(dir.path(), model());
    Collection& collection = store.get_or_create_collection("bench", {});
    constexpr std::int64_t BATCH = 1000;
    for (std::int64_t first = 0; first < records; first += BATCH) {
      std::vector<Record> batch;
      std::vector<std::vector<float>> embeddings;
      for (std::int64_t i = first; i < std::min(records, first + BATCH); ++i) {
        batch.push_back(record(i, "short document " + std::to_string(i)));
        embeddings.push_back(random_unit_vector(random));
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
    const auto row = random_unit_vector(random);
    matrix.insert(matrix.end(), row.begin(), row.end());
  }
  const auto query = random_unit_vector(random);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrivane::vectorstore::nearest_rows(matrix, query, 10));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NearestRows)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The scan of half-precision windows and the float re-rank alone: range(0) records of 16
// windows each, packed as a store loads them, the float windows held in memory here.
void BM_WindowIndexNearest(benchmark::State& state) {
  constexpr std::size_t WINDOWS = 16;
  std::mt19937 random(3);
  ostrivane::vectorstore::WindowIndex index(DIMENSION);
  std::vector<std::vector<float>> exact;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    std::vector<float> windows;
    for (std::size_t w = 0; w < WINDOWS; ++w) {
      const auto row = random_unit_vector(random);
      windows.insert(windows.end(), row.begin(), row.end());
    }
    exact.push_back(std::move(windows));
  }
  // Packed in one block, as a store packs the records it loads.
  for (auto& halves : ostrivane::vectorstore::WindowIndex::Halves::packed(exact, DIMENSION)) {
    index.append(std::move(halves));
  }
  const auto query = random_unit_vector(random);
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.nearest(query, 10, [&](std::size_t slot) { return exact[slot]; }));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * WINDOWS);
}
BENCHMARK(BM_WindowIndexNearest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A query for the 10 nearest records, its embedding given: the in-memory
// scan plus reading the 10 winners from the database.
void BM_QueryEmbedded(benchmark::State& state) {
  Store store(filled(state.range(0)).dir.path(), model());
  Collection& collection = store.get_or_create_collection("bench", {});
  std::mt19937 random(2);
  const auto query = random_unit_vector(random);
  for (auto _ : state) benchmark::DoNotOptimize(collection.query_embedded(query, 10));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueryEmbedded)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// As BM_QueryEmbedded, with a filter read from the metadata index: the
// records whose timestamp lies in the first half (range(1) = 0), or every
// record through its platform (range(1) = 1), the most a filter adds.
void BM_QueryEmbeddedFiltered(benchmark::State& state) {
  Store store(filled(state.range(0)).dir.path(), model());
  Collection& collection = store.get_or_create_collection("bench", {});
  std::mt19937 random(2);
  const auto query = random_unit_vector(random);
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
  Store store(filled(state.range(0)).dir.path(), model());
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
    const std::vector<std::vector<float>> embedding{random_unit_vector(random)};
    update ? collection.update_embedded({written}, embedding)
           : collection.add_embedded({written}, embedding);
  }
}

// Adds to a store that starts empty.
void BM_Add(benchmark::State& state) {
  TempDir dir;
  Store store(dir.path(), model());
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
  Store store(filled(RECORDS).dir.path(), model());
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
  model();
  std::size_t grown = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    Store store(dir, model());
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
  Store store(filled(state.range(0)).dir.path(), model());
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
  Store store(filled(state.range(0)).dir.path(), model());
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
    collection.add_embedded({removed}, {random_unit_vector(random)}, cleared);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Remove)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

