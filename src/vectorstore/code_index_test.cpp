// The compact tier of the store's vector search, through the real store:
// recall and exact distances against a brute-force float scan written here,
// the codes table kept in step with every write (also across a kill -9), the
// packing of older stores, and the switch between the tiers.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <random>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_embedder.h"
#include "support/first_value.h"
#include "support/kill_midway.h"
#include "support/nearest_reference.h"
#include "support/random_vectors.h"
#include "support/store_fixture.h"
#include "vectorstore/index/code_index.h"
#include "vectorstore/index/embedding_index.h"
#include "vectorstore/upgrade_passes.h"
#include "vectorstore/vector_store.h"

namespace ostrivane::vectorstore {
namespace {

namespace fs = std::filesystem;
using testing::run_sql;

constexpr std::size_t D = 384;

using testing::near;
using testing::unit;

// The ids of the n records nearest to `query` among those `passes` lets through.
std::vector<std::string> reference_nearest(const std::vector<std::vector<float>>& windows,
                                           const std::vector<float>& query, std::size_t n,
                                           const std::function<bool(std::size_t)>& passes) {
  std::vector<std::string> ids;
  for (const auto& nearest :
       testing::nearest_records(windows, query, static_cast<std::int64_t>(n), passes)) {
    ids.push_back("r");
    ids.back() += std::to_string(nearest.record);
  }
  return ids;
}

std::size_t index_of(const std::string& id) { return std::stoul(id.substr(1)); }

// The vectors are the test's own: the fake embedder stands in for the model.
class CodeTierTest : public testing::StoreFixture {
 protected:
  Collection& open(std::size_t exact_scan_windows) {
    return reopen_store(testing::fake_embedder(), StoreOptions{exact_scan_windows})
        .get_or_create_collection("c", {});
  }

  // Adds records r<first>, ... with the given windows and metadata
  // "cluster" (text) and "at" (their index as a number).
  static void add(Collection& collection, const std::vector<std::vector<float>>& windows,
                  std::size_t first, const std::vector<std::size_t>& cluster) {
    std::vector<Record> records;
    std::vector<std::vector<float>> embeddings;
    for (std::size_t i = first; i < windows.size(); ++i) {
      records.push_back({std::string("r").append(std::to_string(i)), "document " + std::to_string(i),
                         {{"cluster", std::to_string(cluster[i])}, {"at", double(i)}}});
      embeddings.push_back(windows[i]);
    }
    collection.add_embedded(records, embeddings);
  }
};

// Recall of the 10 nearest and exact distances, with and without filters,
// on each scan kernel, with the codes read back from the table after a reopen.
TEST_F(CodeTierTest, FindsTheNearestOfAFloatScanAtTheirExactDistances) {
  constexpr std::size_t RECORDS = 2000, CLUSTERS = 40, QUERIES = 200, N = 10;
  std::mt19937 random(7);
  const testing::Clusters clusters(CLUSTERS, D, random);
  std::vector<std::vector<float>> windows(RECORDS);
  std::vector<std::size_t> cluster(RECORDS);
  for (std::size_t i = 0; i < RECORDS; ++i) {
    cluster[i] = random() % CLUSTERS;
    const std::vector<float> topic = near(clusters.centres[cluster[i]], 0.6, random);
    for (std::size_t w = 0, count = 1 + random() % 6; w < count; ++w) {
      const std::vector<float> window = near(topic, 0.5, random);
      windows[i].insert(windows[i].end(), window.begin(), window.end());
    }
  }
  add(open(0), windows, 0, cluster);
  Collection& collection = open(0);
  std::vector<std::vector<float>> queries;
  for (std::size_t q = 0; q < QUERIES; ++q) {
    queries.push_back(near(near(clusters.centres[random() % CLUSTERS], 0.6, random), 0.6, random));
  }

  struct Case {
    const char* name;
    RecordFilter filter;
    std::function<bool(std::size_t)> passes;
  };
  const std::vector<Case> cases = {
      {"unfiltered", {}, [](std::size_t) { return true; }},
      {"cluster text", {RecordFilter::TextIn{"cluster", {"3", "17"}}, std::nullopt},
       [&](std::size_t i) { return cluster[i] == 3 || cluster[i] == 17; }},
      {"number range", {std::nullopt, RecordFilter::NumberIn{"at", 500.0, 1499.0}},
       [](std::size_t i) { return i >= 500 && i <= 1499; }},
  };
  std::vector<std::vector<std::vector<std::string>>> references;
  for (const Case& c : cases) {
    references.emplace_back();
    for (const auto& query : queries) {
      references.back().push_back(reference_nearest(windows, query, N, c.passes));
    }
  }
  // The filters on the kernel in use; the fallbacks, which differ only in
  // the scan, unfiltered.
  for (const std::string& kernel : CodeIndex::scan_kernels().names()) {
    CodeIndex::scan_kernels().use(kernel);
    const bool fastest = kernel == CodeIndex::scan_kernels().names().front();
    for (std::size_t k = 0; k < (fastest ? cases.size() : 1); ++k) {
      const Case& c = cases[k];
      std::size_t found = 0, expected = 0;
      for (std::size_t q = 0; q < QUERIES; ++q) {
        const std::vector<float>& query = queries[q];
        const auto& reference = references[k][q];
        const auto answer = collection.query_embedded(query, N, c.filter);
        ASSERT_EQ(answer.size(), reference.size()) << kernel << " " << c.name;
        expected += reference.size();
        for (const auto& neighbour : answer) {
          const std::size_t i = index_of(neighbour.id);
          ASSERT_TRUE(c.passes(i)) << kernel << " " << c.name;
          // Float summation in another order is all that separates them.
          EXPECT_NEAR(neighbour.distance, testing::nearest_window(windows[i], query).distance, 1e-6)
              << kernel << " " << c.name;
          found += std::count(reference.begin(), reference.end(), neighbour.id);
        }
      }
      EXPECT_GE(double(found) / double(expected), 0.99) << kernel << " " << c.name;
    }
  }
  CodeIndex::scan_kernels().use(CodeIndex::scan_kernels().names().front());
}

// A record the codes underestimate: the query's own direction with a little
// of every other one (dense, so its estimate is low), among decoys of two
// axes each (sparse, estimated high, but farther), more of them than the
// codes take candidates. The exact scan finds it, the codes cannot: which
// of the two answers tells the tier.
struct Decoys {
  Decoys() {
    const std::size_t count = EmbeddingIndex::candidates(1) + 20;
    std::mt19937 random(3);
    std::vector<float> axis(D, 0.0f);
    axis[0] = 1.0f;
    query = axis;
    windows.push_back(near(axis, 0.3, random));
    for (std::size_t k = 1; k <= count; ++k) {
      std::vector<float> decoy(D, 0.0f);
      decoy[0] = 1.0f;
      decoy[k] = 1.0f;
      windows.push_back(unit(decoy));
    }
  }
  std::vector<std::vector<float>> windows;  // r0 is the one nearest
  std::vector<float> query;
};

TEST_F(CodeTierTest, ScansExactlyUpToTheThresholdAndByCodesPastIt) {
  const Decoys decoys;
  const std::size_t windows = decoys.windows.size();
  const std::vector<std::size_t> cluster(windows + 1, 0);
  const auto nearest = [&](Collection& collection) {
    return collection.query_embedded(decoys.query, 1).at(0).id;
  };
  Collection& below = open(windows);
  add(below, decoys.windows, 0, cluster);
  EXPECT_EQ(nearest(below), "r0");
  // One more window crosses the threshold while the store is open.
  std::vector<float> far(D, 0.0f);
  far[D - 1] = 1.0f;
  std::vector<std::vector<float>> more = decoys.windows;
  more.push_back(far);
  add(below, more, windows, cluster);
  EXPECT_NE(nearest(below), "r0");
  // It stays compact when a removal takes it back to the threshold, and
  // opens compact past it, exact at or below it.
  ASSERT_TRUE(below.remove(std::string("r").append(std::to_string(windows))));
  EXPECT_NE(nearest(below), "r0");
  add(open(windows), more, windows, cluster);
  EXPECT_NE(nearest(open(windows)), "r0");
  EXPECT_EQ(nearest(open(windows + 1)), "r0");
}

// The ids of the records whose float windows are exactly `windows`.
std::set<std::string> records_with_windows(const fs::path& database,
                                           const std::vector<float>& windows) {
  sqlite3* db = nullptr;
  sqlite3_open(database.c_str(), &db);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM records WHERE embedding = ?1", -1, &select, nullptr);
  sqlite3_bind_blob(select, 1, windows.data(), static_cast<int>(windows.size() * sizeof(float)),
                    SQLITE_STATIC);
  std::set<std::string> ids;
  while (sqlite3_step(select) == SQLITE_ROW) {
    ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return ids;
}

// The codes of every record as the table holds them, checked against codes
// made here from the record's float windows: every record has a row, every
// row a record, and each row is that of the record's current windows.
void expect_codes_in_step(const fs::path& database) {
  EXPECT_EQ(run_sql(database,
                    "SELECT COUNT(*) FROM records WHERE number NOT IN (SELECT number FROM window_codes)"),
            "0");
  EXPECT_EQ(run_sql(database,
                    "SELECT COUNT(*) FROM window_codes WHERE number NOT IN (SELECT number FROM records)"),
            "0");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT r.embedding, c.codes FROM records AS r"
                               " JOIN window_codes AS c USING(number)",
                               -1, &select, nullptr),
            SQLITE_OK);
  std::size_t rows = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    const auto* floats = static_cast<const float*>(sqlite3_column_blob(select, 0));
    const std::vector<float> windows(floats, floats + sqlite3_column_bytes(select, 0) / 4);
    const auto* stored = static_cast<const std::byte*>(sqlite3_column_blob(select, 1));
    const std::vector<std::byte> codes(stored, stored + sqlite3_column_bytes(select, 1));
    const CodeIndex::Codes made(windows, D);
    EXPECT_EQ(codes, std::vector<std::byte>(made.bytes().begin(), made.bytes().end()))
        << "row " << rows;
    ++rows;
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

TEST_F(CodeTierTest, UpdatesAndRemovalsKeepTheCodesInStepAlsoAfterAKill) {
  constexpr int ROUNDS = 2000;
  std::mt19937 random(11);
  std::vector<std::vector<float>> topics;
  for (int t = 0; t < 8; ++t) topics.push_back(near(std::vector<float>(D, 0.1f), 2.0, random));
  const testing::KilledWriter killed = testing::kill_midway(30, [&](const auto& ack) {
    Collection& collection = open(0);
    // Each round adds a record, moves the one before to another topic and
    // removes the one before that.
    for (int round = 0; round < ROUNDS; ++round) {
      const auto record = [&](int i) { return Record{std::string("r").append(std::to_string(i)), "document", {}}; };
      collection.add_embedded({record(round)}, {topics[round % 8]});
      if (round >= 1) collection.update_embedded({record(round - 1)}, {topics[(round + 3) % 8]});
      if (round >= 2) collection.remove(std::string("r").append(std::to_string(round - 2)));
      ack(round);
    }
  });
  ASSERT_EQ(killed.before_kill, 30u);
  ASSERT_TRUE(killed.reaped);
  ASSERT_TRUE(WIFSIGNALED(killed.status))
      << "the child ended by itself with status " << killed.status;

  expect_codes_in_step(database());
  // Opened from the codes, it finds each record left at its current windows.
  Collection& collection = open(0);
  ASSERT_GE(collection.count(), 2u);
  for (const auto& topic : topics) {
    std::set<std::string> at_topic;
    for (const auto& found : collection.query_embedded(topic, 10)) {
      if (found.distance < 1e-5) at_topic.insert(found.id);
    }
    EXPECT_EQ(at_topic, records_with_windows(database(), topic));
  }
}

TEST_F(CodeTierTest, OlderStoresArePackedInTheBackgroundResumably) {
  constexpr std::size_t RECORDS = 150;
  std::mt19937 random(5);
  const testing::Clusters clusters(5, D, random);
  std::vector<std::vector<float>> windows;
  for (std::size_t i = 0; i < RECORDS; ++i) {
    windows.push_back(near(clusters.centres[i % 5], 0.8, random));
    const auto second = near(clusters.centres[i % 5], 0.8, random);
    windows.back().insert(windows.back().end(), second.begin(), second.end());
  }
  const std::vector<std::size_t> cluster(RECORDS, 0);
  const std::vector<float> query = near(clusters.centres[2], 0.8, random);
  const auto ids = [](const std::vector<Neighbour>& found) {
    std::vector<std::string> names;
    for (const auto& neighbour : found) names.push_back(neighbour.id);
    return names;
  };
  add(open(0), windows, 0, cluster);
  const auto before = ids(open(0).query_embedded(query, 10));
  store_.reset();

  // Format 4 had no codes; format 3 had no keyword index either, and its step
  // chains through 4 to 5.
  for (const char* version : {"4", "3"}) {
    SCOPED_TRACE(version);
    run_sql(database(), "DROP TABLE window_codes");
    if (std::string(version) == "3") run_sql(database(), "DROP TABLE keyword_records");
    run_sql(database(), std::string("PRAGMA user_version = ") + version);
    Collection& old = open(0);
    EXPECT_EQ(run_sql(database(), "PRAGMA user_version"), "6");
    ASSERT_EQ(CodePacking(old).left(), RECORDS);
    EXPECT_EQ(ids(old.query_embedded(query, 10)), before);

    // Stopped after the first batch, as a kill between two would.
    std::stop_source stop;
    std::size_t last_done = 0;
    CodePacking(old).run(
        [&](std::size_t done, std::size_t total) {
          EXPECT_EQ(total, RECORDS);
          last_done = done;
          stop.request_stop();
        },
        stop.get_token());
    const std::size_t left = CodePacking(old).left();
    EXPECT_GT(left, 0u);
    EXPECT_EQ(left, RECORDS - last_done);

    // Another process goes on with the rest, searching the same meanwhile.
    Collection& resumed = open(0);
    EXPECT_EQ(CodePacking(resumed).left(), left);
    EXPECT_EQ(ids(resumed.query_embedded(query, 10)), before);
    std::size_t reported = 0;
    CodePacking(resumed).run([&](std::size_t done, std::size_t) { reported = done; }, {});
    EXPECT_EQ(reported, left);
    EXPECT_EQ(CodePacking(resumed).left(), 0u);
    expect_codes_in_step(database());
    EXPECT_EQ(ids(open(0).query_embedded(query, 10)), before);
    store_.reset();
  }
}

}  // namespace
}  // namespace ostrivane::vectorstore
