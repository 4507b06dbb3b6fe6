#include "vectorstore/vector_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "embedding/embedding_model.h"
#include "support/fake_embedder.h"
#include "support/first_value.h"
#include "support/kill_midway.h"
#include "support/long_conversations.h"
#include "support/model.h"
#include "support/store_fixture.h"
#include "support/zeroed_page.h"
#include "vectorstore/tables/record_table.h"
#include "vectorstore/upgrade_passes.h"

namespace ostrivane::vectorstore {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The service tells a model that cannot be loaded from a store that cannot be
// opened by the type of the exception alone.
static_assert(!std::is_base_of_v<StoreError, ModelLoadError> &&
              !std::is_base_of_v<ModelLoadError, StoreError>);

std::shared_ptr<const EmbeddingModel> model() { return testing::shared_model(); }

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += double{a[i]} * double{b[i]};
  return sum;
}

std::vector<std::string> ids_of(const auto& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.id);
  return ids;
}

const Metadata COLLECTION_METADATA{{"hnsw:space", std::string("cosine")}};

// The store in a directory whose parent is missing too.
class VectorStoreTest : public testing::StoreFixture {
 protected:
  VectorStoreTest() : StoreFixture(fs::path("nested") / "store") {}

  // Opens (again) the store, with the real model unless told otherwise, and its collection
  // "notes".
  Collection& open(std::shared_ptr<const Embedder> embedder = testing::shared_embedder()) {
    return reopen_store(std::move(embedder)).get_or_create_collection("notes", COLLECTION_METADATA);
  }
};

const std::vector<Record> NOTES{
    {"cat", "The cat sat on the warm mat and purred.", {{"kind", std::string("pet")}}},
    {"bank", "The central bank raised interest rates again.", {{"kind", std::string("money")}}},
    {"bread", "How long should sourdough bread proof?", {{"kind", std::string("food")}}},
    {"rust", "error[E0502]: cannot borrow `v` as mutable", {{"kind", std::string("code")}}},
};

TEST_F(VectorStoreTest, QueryRanksByCosineDistanceNearestFirst) {
  Collection& notes = open();
  notes.add(NOTES);
  ASSERT_EQ(notes.count(), NOTES.size());
  for (const auto& note : NOTES) {
    const auto query = model()->embed(note.document);
    const auto found = notes.query(note.document, 10);
    ASSERT_EQ(found.size(), NOTES.size());
    EXPECT_EQ(found.front().id, note.id);
    EXPECT_NEAR(found.front().distance, 0.0, 1e-5);
    EXPECT_EQ(found.front().document, note.document);
    EXPECT_EQ(found.front().metadata, note.metadata);
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i > 0) {
        EXPECT_LE(found[i - 1].distance, found[i].distance);
      }
      const auto& stored = *std::find_if(NOTES.begin(), NOTES.end(),
                                         [&](const Record& r) { return r.id == found[i].id; });
      EXPECT_NEAR(found[i].distance, 1.0 - dot(query, model()->embed(stored.document)), 1e-5);
    }
  }
  const auto food = notes.query("baking a loaf of bread", 1);
  ASSERT_EQ(food.size(), 1u);
  EXPECT_EQ(food[0].id, "bread");
}

TEST_F(VectorStoreTest, QueryCountIsClampedToTheRecords) {
  Collection& notes = open();
  EXPECT_THAT(notes.query("anything", 3), IsEmpty());
  notes.add(NOTES);
  const struct {
    std::int64_t n;
    std::size_t size;
  } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {3, 3}, {4, 4}, {100, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(notes.query("interest rates", c.n).size(), c.size) << "n = " << c.n;
  }
}

TEST_F(VectorStoreTest, EqualDistancesKeepTheOrderOfFirstAddition) {
  Collection& notes = open();
  notes.add({{"first", "same words", {}}, {"other", "something else entirely", {}}});
  notes.add({{"second", "same words", {}}});
  EXPECT_THAT(ids_of(notes.query("same words", 2)), ElementsAre("first", "second"));
  // Rewriting the older one makes it the newest write but not a later row.
  notes.update({{"first", "same words", {}}});
  EXPECT_THAT(ids_of(notes.query("same words", 2)), ElementsAre("first", "second"));
  EXPECT_THAT(ids_of(notes.fetch(1)), ElementsAre("first"));
}

TEST_F(VectorStoreTest, EmptyDocumentAndQueryAreEmbeddedLikeAnyText) {
  Collection& notes = open();
  notes.add(NOTES);
  notes.add({{"blank", "", {}}});
  const auto found = notes.query("", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "blank");
  EXPECT_NEAR(found[0].distance, 0.0, 1e-5);
}

TEST_F(VectorStoreTest, UpdateReplacesDocumentEmbeddingAndMetadata) {
  Collection& notes = open();
  notes.add(NOTES);
  const Metadata replaced{{"kind", std::string("finance")}, {"rate", 5.25}};
  notes.update({{"cat", "Inflation figures pushed bond yields higher.", replaced}});

  EXPECT_EQ(notes.count(), NOTES.size());
  const auto found = notes.query("Inflation figures pushed bond yields higher.", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "cat");
  EXPECT_NEAR(found[0].distance, 0.0, 1e-5);
  EXPECT_EQ(found[0].metadata, replaced);
  // The old text no longer finds the record at its own place.
  EXPECT_GT(notes.query("The cat sat on the warm mat and purred.", 10).front().distance, 0.2);
  EXPECT_THAT(notes.ids_where("kind", std::string("pet"), 10), IsEmpty());
  EXPECT_THAT(notes.ids_where("kind", std::string("finance"), 10), ElementsAre("cat"));
  // A key missing from the new metadata is gone.
  notes.update({{"cat", "Inflation figures pushed bond yields higher.", {}}});
  EXPECT_THAT(notes.fetch(1)[0].metadata, IsEmpty());
  EXPECT_THAT(notes.ids_where("rate", 5.25, 10), IsEmpty());
}

TEST_F(VectorStoreTest, MetadataKeepsTypesOrderAndBytes) {
  const Metadata metadata{
      {"zeta", std::string("text")},
      {"alpha", 42.0},
      {"as_text", std::string("42")},
      {"fraction", -0.125},
      {"huge", 1e300},
      {"infinite", -INFINITY},
      {"empty", std::string()},
      {"unicode", std::string("Grüße, 世界 🌍")},
      {"bytes", std::string("a\0b\xff", 4)},
      {"alpha", std::string("a key given twice")},
  };
  Collection& notes = open();
  notes.add({{"m", "metadata carrier", metadata}});
  EXPECT_EQ(notes.fetch(1)[0].metadata, metadata);
  EXPECT_EQ(notes.query("metadata carrier", 1)[0].metadata, metadata);
  EXPECT_EQ(notes.metadata(), COLLECTION_METADATA);

  Collection& reopened = open();
  EXPECT_EQ(reopened.fetch(1)[0].metadata, metadata);
  EXPECT_EQ(reopened.metadata(), COLLECTION_METADATA);
  // An existing collection keeps the metadata it was created with.
  EXPECT_EQ(store_->get_or_create_collection("notes", {{"other", 1.0}}).metadata(),
            COLLECTION_METADATA);
  EXPECT_EQ(store_->get_or_create_collection("fresh", {{"other", 1.0}}).metadata(),
            (Metadata{{"other", 1.0}}));
}

TEST_F(VectorStoreTest, IdsWhereMatchesTypeAndValueExactly) {
  Collection& notes = open();
  notes.add({
      {"a", "first page", {{"url", std::string("https://x.test/1")}, {"n", 1.0}}},
      {"b", "second page", {{"url", std::string("https://x.test/2")}, {"n", 2.0}}},
      {"c", "first page again", {{"url", std::string("https://x.test/1")}, {"n", std::string("1")}}},
      {"d", "tagged twice", {{"tag", std::string("x")}, {"tag", std::string("x")}}},
  });
  store_->get_or_create_collection("elsewhere", {})
      .add({{"z", "first page", {{"url", std::string("https://x.test/1")}}}});

  const struct {
    std::string key;
    MetadataValue value;
    std::int64_t limit;
    std::vector<std::string> ids;
  } cases[] = {
      {"url", std::string("https://x.test/1"), 10, {"a", "c"}},
      {"url", std::string("https://x.test/1"), 1, {"a"}},
      {"url", std::string("https://x.test/2"), 1, {"b"}},
      {"url", std::string("HTTPS://x.test/1"), 10, {}},
      {"url", std::string("https://x.test/1/"), 10, {}},
      {"url", std::string("https://x.test/"), 10, {}},
      {"n", 1.0, 10, {"a"}},
      {"n", std::string("1"), 10, {"c"}},
      {"n", 1.5, 10, {}},
      {"missing", std::string("https://x.test/1"), 10, {}},
      {"tag", std::string("x"), 10, {"d"}},
      {"url", std::string("https://x.test/1"), 0, {}},
      {"url", std::string("https://x.test/1"), -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notes.ids_where(c.key, c.value, c.limit), c.ids)
        << c.key << " limit " << c.limit;
  }
}

TEST_F(VectorStoreTest, DistinctTextsAreEachTextOfAKeyOnceInByteOrder) {
  Collection& notes = open();
  notes.add({
      {"a", "one", {{"platform", std::string("claude")}, {"n", 1.0}}},
      {"b", "two", {{"platform", std::string("Claude")}}},
      {"c", "three", {{"platform", std::string("claude")}, {"platform", std::string("")}}},
      {"d", "four", {{"platform", 7.0}, {"other", std::string("gemini")}}},
      {"e", "five", {{"platform", std::string("\xc3\x9c" "n\xc3\xaf" "code")}}},
      {"f", "six", {{"platform", std::string("claude\0x", 8)}}},
  });
  store_->get_or_create_collection("elsewhere", {})
      .add({{"z", "seven", {{"platform", std::string("Gemini")}}}});
  EXPECT_THAT(notes.distinct_texts("platform"),
              ElementsAre("", "Claude", "claude", std::string("claude\0x", 8),
                          "\xc3\x9c" "n\xc3\xaf" "code"));
  EXPECT_THAT(notes.distinct_texts("n"), IsEmpty());
  EXPECT_THAT(notes.distinct_texts("missing"), IsEmpty());
  ASSERT_TRUE(notes.remove("b"));
  EXPECT_THAT(notes.distinct_texts("platform"),
              ElementsAre("", "claude", std::string("claude\0x", 8), "\xc3\x9c" "n\xc3\xaf" "code"));
}

// Runs EXPLAIN QUERY PLAN for `sql` on the store's database and returns the
// plan's lines.
std::vector<std::string> query_plan(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  const std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
  EXPECT_EQ(sqlite3_prepare_v2(db, explain.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::string> plan;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    plan.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return plan;
}

TEST_F(VectorStoreTest, LookupsReadThroughIndexesOnly) {
  open().add(NOTES);
  const fs::path database = store_dir() / "store.sqlite3";
  const struct {
    const char* sql;
    const char* index;
    // The sort of whole results that a plan may add; sorting runs of equal
    // values ("RIGHT PART OF ORDER BY") stays within the page.
    const char* sort;
  } cases[] = {{SELECT_IDS_WHERE, "record_metadata_by_value", "TEMP B-TREE"},
               {SELECT_RECENT, "records_by_written", "TEMP B-TREE"},
               {SELECT_BEFORE, "record_metadata_by_value", "TEMP B-TREE FOR ORDER BY"},
               {SELECT_BY_HIGHEST, "record_metadata_by_value", "TEMP B-TREE"},
               {SELECT_TEXT_AFTER, "record_metadata_by_value", "TEMP B-TREE"}};
  for (const auto& c : cases) {
    const auto plan = query_plan(database, c.sql);
    ASSERT_FALSE(plan.empty()) << c.sql;
    EXPECT_THAT(plan[0], ::testing::HasSubstr(c.index)) << c.sql;
    for (const auto& line : plan) {
      EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("SCAN"))) << c.sql;
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(c.sort))) << c.sql;
    }
  }
}

TEST_F(VectorStoreTest, FetchHighestOrdersByAMetadataNumberWhateverTheWritingOrder) {
  Collection& notes = open();
  const auto dated = [](Record record, Metadata metadata) {
    record.metadata = std::move(metadata);
    return record;
  };
  notes.add({dated(NOTES[0], {{"day", 3.0}}), dated(NOTES[1], {{"day", 10.0}}),
             dated(NOTES[2], {{"day", std::string("99")}}), dated(NOTES[3], {{"day", 3.0}})});
  notes.add({dated({"none", "no day at all", {}}, {{"kind", std::string("x")}})});
  // Text and missing values stay out; equal numbers come the later added first.
  EXPECT_THAT(ids_of(notes.fetch_highest("day", 10)), ElementsAre("bank", "rust", "cat"));
  EXPECT_THAT(ids_of(notes.fetch_highest("day", 2)), ElementsAre("bank", "rust"));
  EXPECT_TRUE(notes.fetch_highest("day", 0).empty());
  notes.update({dated(NOTES[1], {{"day", 1.0}})});
  EXPECT_THAT(ids_of(notes.fetch_highest("day", 10)), ElementsAre("rust", "cat", "bank"));

  const std::optional<Record> bank = notes.get("bank");
  ASSERT_TRUE(bank);
  EXPECT_EQ(bank->document, NOTES[1].document);
  EXPECT_EQ(bank->metadata, (Metadata{{"day", 1.0}}));
  EXPECT_FALSE(notes.get("nobody"));
}

TEST_F(VectorStoreTest, FetchReturnsTheMostRecentlyWrittenFirst) {
  Collection& notes = open();
  notes.add({NOTES[0]});
  notes.add({NOTES[1]});
  notes.add({NOTES[2], NOTES[3]});
  EXPECT_THAT(ids_of(notes.fetch(10)), ElementsAre("rust", "bread", "bank", "cat"));
  notes.update({NOTES[1]});
  EXPECT_THAT(ids_of(notes.fetch(10)), ElementsAre("bank", "rust", "bread", "cat"));
  EXPECT_THAT(ids_of(notes.fetch(2)), ElementsAre("bank", "rust"));
  EXPECT_THAT(notes.fetch(0), IsEmpty());
  EXPECT_THAT(notes.fetch(-3), IsEmpty());
  const auto newest = notes.fetch(1);
  EXPECT_EQ(newest[0].document, NOTES[1].document);
  EXPECT_EQ(newest[0].metadata, NOTES[1].metadata);
  EXPECT_THAT(ids_of(open().fetch(10)), ElementsAre("bank", "rust", "bread", "cat"));
}

TEST_F(VectorStoreTest, ReopeningFindsEverythingAndRebuildsTheSearch) {
  {
    Collection& notes = open();
    notes.add(NOTES);
    notes.update({{"bread", "Quantum computers factor large numbers.", {}}});
  }
  store_.reset();
  Collection& notes = open();
  EXPECT_EQ(notes.count(), NOTES.size());
  for (const auto& [id, text] : std::map<std::string, std::string>{
           {"cat", NOTES[0].document},
           {"rust", NOTES[3].document},
           {"bread", "Quantum computers factor large numbers."}}) {
    const auto found = notes.query(text, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, id);
    EXPECT_NEAR(found[0].distance, 0.0, 1e-5);
  }
  EXPECT_THAT(notes.ids_where("kind", std::string("money"), 5), ElementsAre("bank"));
  EXPECT_EQ(notes.metadata(), COLLECTION_METADATA);
}

TEST_F(VectorStoreTest, RemoveTakesTheRecordOutOfEveryRead) {
  Collection& notes = open();
  notes.add(NOTES);
  EXPECT_TRUE(notes.remove("bank"));
  EXPECT_FALSE(notes.remove("bank"));
  EXPECT_FALSE(notes.remove("never stored"));

  const auto expect_removed = [](Collection& collection) {
    EXPECT_EQ(collection.count(), 3u);
    EXPECT_EQ(collection.get("bank"), std::nullopt);
    EXPECT_THAT(ids_of(collection.fetch(10)), ElementsAre("rust", "bread", "cat"));
    EXPECT_THAT(collection.ids_where("kind", std::string("money"), 10), IsEmpty());
    EXPECT_THAT(ids_of(collection.query("interest rates", 10)),
                ::testing::Not(::testing::Contains("bank")));
    // The rows after the removed one moved up: each text still finds its own record.
    for (const auto& note : {NOTES[0], NOTES[2], NOTES[3]}) {
      const auto found = collection.query(note.document, 1);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].id, note.id);
      EXPECT_NEAR(found[0].distance, 0.0, 1e-5);
    }
  };
  expect_removed(notes);
  Collection& reopened = open();
  expect_removed(reopened);
  // The id is free again, for a new record.
  reopened.add({NOTES[1]});
  EXPECT_EQ(reopened.query(NOTES[1].document, 1)[0].id, "bank");
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the database file or its write-ahead log holds `text`.
bool on_disk(const fs::path& dir, const std::string& text) {
  return file_bytes(dir / "store.sqlite3").find(text) != std::string::npos ||
         file_bytes(dir / "store.sqlite3-wal").find(text) != std::string::npos;
}

TEST_F(VectorStoreTest, RemovedTextIsGoneFromTheDatabaseFileAndItsLog) {
  Collection& notes = open();
  // A document that fits in its page, one that spills onto overflow pages,
  // and text in metadata (which the value index holds too).
  std::string long_document;
  while (long_document.size() < 20000) long_document += "overflowing secret zq81 ";
  notes.add({{"short", "my password is hunter2-zq80", {{"title", std::string("zq82 title")}}},
             {"long", long_document, {{"url", std::string("https://zq83.test/")}}},
             {"kept", "a note that stays zq84", {}}});
  notes.update({{"short", "my password is hunter2-zq80 again", {}}});
  for (const char* text : {"zq80", "zq81", "zq83", "zq84"}) {
    ASSERT_TRUE(on_disk(store_dir(), text)) << text;
  }

  ASSERT_TRUE(notes.remove("short"));
  ASSERT_TRUE(notes.remove("long"));
  EXPECT_EQ(fs::file_size(store_dir() / "store.sqlite3-wal"), 0u);
  for (const char* text : {"zq80", "zq81", "zq82", "zq83"}) {
    EXPECT_FALSE(on_disk(store_dir(), text)) << text;
  }
  EXPECT_TRUE(on_disk(store_dir(), "zq84"));
  store_.reset();
  for (const char* text : {"zq80", "zq81", "zq82", "zq83"}) {
    EXPECT_FALSE(on_disk(store_dir(), text)) << text;
  }
}

TEST_F(VectorStoreTest, GetReturnsOneRecordOfThisCollectionById) {
  Collection& notes = open();
  notes.add(NOTES);
  store_->get_or_create_collection("elsewhere", {}).add({{"z", "other", {}}});
  EXPECT_EQ(notes.get("bread"), NOTES[2]);
  EXPECT_EQ(notes.get("z"), std::nullopt);
  EXPECT_EQ(notes.get(""), std::nullopt);
  EXPECT_EQ(open().get("rust"), NOTES[3]);
}

std::vector<std::string> ids_of_page(const std::vector<PageEntry>& page) {
  std::vector<std::string> ids;
  for (const auto& entry : page) ids.push_back(entry.record.id);
  return ids;
}

TEST_F(VectorStoreTest, PagesRunByValueThenIdAndResumeAfterTheirPosition) {
  Collection& notes = open();
  const auto at = [](double t) { return Metadata{{"t", t}}; };
  notes.add({{"a", "one", at(3)},
             {"b", "two", at(5)},
             {"c", "three", at(5)},
             {"d", "four", at(1)},
             {"e", "text value", {{"t", std::string("9")}}},
             {"f", "no value", {{"other", 7.0}}},
             {"g", "five", at(5)}});
  store_->get_or_create_collection("elsewhere", {}).add({{"z", "other", at(4)}});

  const auto first = notes.page_before("t", std::nullopt, 2);
  EXPECT_EQ(first, (std::vector<PageEntry>{{{"g", "five", at(5)}, 5}, {{"c", "three", at(5)}, 5}}));
  const struct {
    double value;
    const char* id;
    std::int64_t limit;
    std::vector<std::string> ids;
  } cases[] = {
      {5, "c", 2, {"b", "a"}},
      {3, "a", 2, {"d"}},
      {1, "d", 2, {}},
      {5, "zzz", 10, {"g", "c", "b", "a", "d"}},  // a position need not be a record's
      {4, "a", 10, {"a", "d"}},
      {INFINITY, "", 10, {"g", "c", "b", "a", "d"}},
      {5, "c", 0, {}},
      {5, "c", -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ids_of_page(notes.page_before("t", PagePosition{c.value, c.id}, c.limit)),
                ElementsAreArray(c.ids))
        << c.value << " " << c.id << " limit " << c.limit;
  }

  // Writes between two pages: a newer record and a removed one shift nothing
  // after the position; an older one shows up in its place.
  notes.add({{"h", "newest", at(10)}, {"i", "between", at(4)}});
  notes.update({{"a", "one, moved to the top", at(11)}});
  ASSERT_TRUE(notes.remove("b"));
  EXPECT_THAT(ids_of_page(notes.page_before("t", PagePosition{5, "c"}, 10)),
              ElementsAre("i", "d"));
  EXPECT_THAT(ids_of_page(notes.page_before("t", std::nullopt, 3)), ElementsAre("a", "h", "g"));
}

// What a collection shows of itself: every record, most recent first, and the
// order of the search for one text.
struct Snapshot {
  std::vector<Record> records;
  std::vector<std::string> nearest;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Collection& collection) {
  return {collection.fetch(100), ids_of(collection.query("warm cat", 100))};
}

TEST_F(VectorStoreTest, RefusedWritesChangeNothing) {
  const std::vector<float> unit = [] {
    std::vector<float> v(model()->dimension(), 0.0f);
    v[0] = 1.0f;
    return v;
  }();
  const struct {
    const char* name;
    std::function<void(Collection&)> write;
  } cases[] = {
      {"add of an existing id", [](Collection& c) { c.add({{"new", "new", {}}, NOTES[1]}); }},
      {"add of one id twice",
       [](Collection& c) { c.add({{"twin", "one", {}}, {"twin", "two", {}}}); }},
      {"update of an unknown id",
       [](Collection& c) { c.update({{"cat", "changed", {}}, {"nobody", "x", {}}}); }},
      {"NaN metadata",
       [](Collection& c) { c.add({{"new", "new", {{"n", std::nan("")}}}}); }},
      {"NaN metadata in an update",
       [](Collection& c) { c.update({{"cat", "changed", {{"n", std::nan("")}}}}); }},
      {"embedding of the wrong size",
       [](Collection& c) { c.add_embedded({{"new", "new", {}}}, {std::vector<float>(3)}); }},
      {"fewer embeddings than records",
       [&](Collection& c) { c.add_embedded({{"new", "new", {}}, {"new2", "x", {}}}, {unit}); }},
      {"embedding that is not finite",
       [&](Collection& c) {
         auto bad = unit;
         bad[1] = NAN;
         c.update_embedded({{"cat", "changed", {}}}, {bad});
       }},
  };
  Collection& notes = open();
  notes.add(NOTES);
  const Snapshot before = snapshot(notes);
  for (const auto& c : cases) {
    EXPECT_THROW(c.write(notes), StoreError) << c.name;
    EXPECT_EQ(notes.count(), NOTES.size()) << c.name;
    EXPECT_TRUE(snapshot(notes) == before) << c.name;
  }
  EXPECT_TRUE(snapshot(open()) == before);
}

TEST_F(VectorStoreTest, ConcurrentWritersAndReadersSeeEveryWrite) {
  Collection& notes = open();
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 4;
  auto text = [](int t, int i) {
    return "thread " + std::to_string(t) + " wrote note " + std::to_string(i) + " about " +
           std::string(i % 2 ? "gardening" : "astronomy");
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        notes.add({{id, text(t, i), {{"thread", double(t)}}}});
        notes.query(text(t, i), 3);
        notes.fetch(3);
        if (i % 2) notes.update({{id, text(t, i), {{"thread", double(t)}, {"updated", 1.0}}}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(notes.count(), std::size_t{THREADS * PER_THREAD});
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(notes.ids_where("thread", double(t), 100).size(), std::size_t{PER_THREAD});
    for (int i = 0; i < PER_THREAD; ++i) {
      const auto found = notes.query(text(t, i), 1);
      EXPECT_EQ(found.at(0).id, std::to_string(t) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(notes.ids_where("updated", 1.0, 100).size(), std::size_t{THREADS * PER_THREAD / 2});
}

TEST_F(VectorStoreTest, OverlappingQueriesDoNotHoldOffAWrite) {
  // The vectors are the test's own.
  Collection& notes = open(testing::fake_embedder());
  // Enough rows that every scan takes a while, so the readers' scans overlap
  // all the time: a lock that kept letting readers in would never let the
  // write through while they run.
  constexpr std::size_t ROWS = 40000;
  std::vector<Record> records;
  std::vector<std::vector<float>> vectors;
  for (std::size_t i = 0; i < ROWS; ++i) {
    records.push_back({std::to_string(i), "", {}});
    vectors.emplace_back(notes.dimension(), 0.0f);
    vectors.back()[i % notes.dimension()] = 1.0f;
  }
  notes.add_embedded(records, vectors);

  constexpr int READERS = 3;
  constexpr int MAX_QUERIES_EACH = 3000;
  std::atomic<bool> written = false;
  std::atomic<int> queries = 0;
  std::atomic<int> readers_out_of_queries = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&] {
      for (int q = 0; q < MAX_QUERIES_EACH && !written; ++q) {
        notes.query_embedded(vectors[0], 5);
        ++queries;
      }
      if (!written) ++readers_out_of_queries;
    });
  }
  while (queries < 3 * READERS && readers_out_of_queries == 0) std::this_thread::yield();
  notes.add_embedded({{"late", "", {}}}, {vectors[1]});
  written = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(readers_out_of_queries, 0) << "the write waited until the readers stopped";
  EXPECT_EQ(notes.count(), ROWS + 1);
}

TEST_F(VectorStoreTest, QueryEmbeddingOfTheWrongSizeOrNotFiniteIsRefused) {
  Collection& notes = open();
  notes.add(NOTES);
  std::vector<float> query(notes.dimension(), 0.0f);
  query[0] = 1.0f;
  EXPECT_THROW(notes.query_embedded(std::vector<float>(3, 0.5f), 1), StoreError);
  query[1] = NAN;
  EXPECT_THROW(notes.query_embedded(query, 1), StoreError);
  query[1] = INFINITY;
  EXPECT_THROW(notes.query_embedded(query, 1), StoreError);
}

// The records a writer killed mid-stream adds: batch i holds two records.
Record killed_writer_record(int batch, int part) {
  return {"b" + std::to_string(batch) + "-" + std::to_string(part),
          "entry " + std::to_string(batch) + " part " + std::to_string(part),
          {{"batch", double(batch)}, {"part", std::to_string(part)}}};
}

TEST_F(VectorStoreTest, KilledWriterLosesNoReturnedWriteAndLeavesNoHalfRecord) {
  constexpr int MAX_BATCHES = 400;
  constexpr int ACKS_BEFORE_KILL = 12;
  testing::shared_embedder();  // loaded before the fork so that the child starts writing at once
  const testing::KilledWriter killed = testing::kill_midway(ACKS_BEFORE_KILL, [&](const auto& ack) {
    Collection& log = reopen_store(testing::shared_embedder()).get_or_create_collection("log", {});
    for (int batch = 0; batch < MAX_BATCHES; ++batch) {
      log.add({killed_writer_record(batch, 0), killed_writer_record(batch, 1)});
      ack(batch);
    }
  });
  const int status = killed.status;
  ASSERT_TRUE(killed.reaped);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;
  const std::set<int> acknowledged(killed.acknowledged.begin(), killed.acknowledged.end());
  ASSERT_GE(acknowledged.size(), std::size_t{ACKS_BEFORE_KILL}) << "child status " << status;

  open();
  Collection& log = store_->get_or_create_collection("log", {});
  const auto records = log.fetch(2 * MAX_BATCHES + 2);
  ASSERT_EQ(records.size(), log.count());
  std::map<int, int> parts_of_batch;
  for (const auto& record : records) {
    const int batch = static_cast<int>(std::get<double>(record.metadata.at(0).second));
    const int part = std::stoi(std::get<std::string>(record.metadata.at(1).second));
    EXPECT_TRUE(record == killed_writer_record(batch, part)) << record.id;
    ++parts_of_batch[batch];
  }
  for (const auto& [batch, parts] : parts_of_batch) EXPECT_EQ(parts, 2) << "batch " << batch;
  for (const int batch : acknowledged) EXPECT_EQ(parts_of_batch.count(batch), 1u) << batch;
  // At most the batch in flight when the child died got in unacknowledged.
  EXPECT_LE(parts_of_batch.size(), acknowledged.size() + 1);
  const auto last = killed_writer_record(*acknowledged.rbegin(), 1);
  const auto found = log.query(last.document, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, last.id);
  EXPECT_NEAR(found[0].distance, 0.0, 1e-5);
}

TEST_F(VectorStoreTest, OneStoreAtATimeMayOpenADirectory) {
  open();
  try {
    Store second(store_dir(), testing::shared_embedder());
    FAIL() << "a second store opened the directory";
  } catch (const StoreError& refusal) {
    EXPECT_THAT(refusal.what(), ::testing::HasSubstr("the store " + store_dir().string() +
                                                     " is in use by process " +
                                                     std::to_string(getpid())));
  }
  // The first store goes on working, and once it is closed the directory opens again.
  store_->get_or_create_collection("notes", {}).add({NOTES[0]});
  Collection& notes = open();
  EXPECT_EQ(notes.count(), 1u);
}

TEST_F(VectorStoreTest, DirectoryThatCannotBeCreatedThrowsStoreError) {
  const fs::path file = temp_.path() / "plain_file";
  std::ofstream(file) << "not a directory";
  EXPECT_THROW(Store(file / "store", testing::shared_embedder()), StoreError);
  EXPECT_THROW(Store(file, testing::shared_embedder()), StoreError);
}

using ostrivane::testing::run_sql;

TEST_F(VectorStoreTest, CollectionRemembersTheModelThatMadeItsVectors) {
  const fs::path database = store_dir() / "store.sqlite3";
  open().add(NOTES);
  store_.reset();
  EXPECT_EQ(run_sql(database, "SELECT model FROM collections WHERE name = 'notes'"),
            "all-MiniLM-L6-v2");

  // Made by another model of the same dimension: refused, and left as it was.
  run_sql(database, "UPDATE collections SET model = 'paraphrase-MiniLM-L6-v2'");
  try {
    open();
    ADD_FAILURE() << "a collection of another model was opened";
  } catch (const StoreError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("paraphrase-MiniLM-L6-v2"));
    EXPECT_THAT(error.what(), ::testing::HasSubstr("all-MiniLM-L6-v2"));
  }
  store_.reset();
  EXPECT_EQ(run_sql(database, "SELECT model FROM collections"), "paraphrase-MiniLM-L6-v2");

  // A store made before collections named their model (which was before stores had a format
  // version) gets this model's name.
  run_sql(database, "ALTER TABLE collections DROP COLUMN model");
  run_sql(database, "PRAGMA user_version = 0");
  EXPECT_EQ(open().count(), NOTES.size());
  store_.reset();
  EXPECT_EQ(run_sql(database, "SELECT model FROM collections WHERE name = 'notes'"),
            "all-MiniLM-L6-v2");
}

// Conversations of small talk whose subject lies past the opening window.
std::vector<Record> long_conversations() {
  return {{"fig", testing::conversation(testing::FIG_TREE, false), {}},
          {"battery", testing::conversation(testing::CAR_BATTERY, true), {}},
          {"kanji", testing::conversation(testing::KANJI, false), {}}};
}

TEST_F(VectorStoreTest, LongDocumentsAreFoundByASubjectInTheirMiddleOrAtTheirEnd) {
  // The small talk alone fills the opening window, so the subjects lie past it.
  ASSERT_GT(model()->tokenizer().pieces(testing::SMALL_TALK).size(), 300u);
  Collection& notes = open();
  notes.add({{"chat", testing::SMALL_TALK + testing::SMALL_TALK, {}}});
  notes.add(long_conversations());
  const struct {
    const testing::Subject& subject;
    const char* id;
  } cases[] = {{testing::FIG_TREE, "fig"}, {testing::CAR_BATTERY, "battery"},
               {testing::KANJI, "kanji"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto found = notes.query(c.subject.query, 4);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].id, c.id);
    for (const auto& neighbour : found) {
      EXPECT_GE(neighbour.distance, 0.0);
      EXPECT_LE(neighbour.distance, 2.0);
    }
    // Far nearer than the records that merely share the small talk.
    EXPECT_LT(found[0].distance + 0.05, found[1].distance);
  }
}

TEST_F(VectorStoreTest, OldLayoutStoreAnswersAtOnceAndMigratesResumably) {
  const fs::path database = store_dir() / "store.sqlite3";
  // A store as written before windows: one embedding of each document's opening, no `windowed`
  // column, format version 0. The small talk comes first in every document, so every opening
  // is the same and, tied, the first record added comes first.
  std::vector<Record> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back({"chat" + std::to_string(i), testing::SMALL_TALK + std::to_string(i), {}});
  }
  for (auto& record : long_conversations()) records.push_back(std::move(record));
  std::vector<std::vector<float>> openings;
  for (const auto& record : records) openings.push_back(model()->embed(record.document));
  open().add_embedded(records, openings);
  store_.reset();
  run_sql(database, "ALTER TABLE records DROP COLUMN windowed");
  run_sql(database, "PRAGMA user_version = 0");

  // Opened, it answers from the openings at once.
  Collection& old = open();
  EXPECT_EQ(run_sql(database, "PRAGMA user_version"), "6");
  EXPECT_EQ(WindowEmbedding(old).left(), 8u);
  EXPECT_EQ(old.query(testing::FIG_TREE.query, 1).at(0).id, "chat0");
  const std::vector<std::string> recent = ids_of(old.fetch(8));

  // Stopped after three records, as a kill between two of them would.
  std::stop_source stop;
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  WindowEmbedding(old).run(
      [&](std::size_t done, std::size_t total) {
        progress.emplace_back(done, total);
        if (done == 3) stop.request_stop();
      },
      stop.get_token());
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 8}, {2, 8}, {3, 8}}));
  EXPECT_EQ(WindowEmbedding(old).left(), 5u);

  // Opened again, it goes on with the five left.
  Collection& resumed = open();
  EXPECT_EQ(WindowEmbedding(resumed).left(), 5u);
  progress.clear();
  WindowEmbedding(resumed).run(
      [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); }, {});
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.back(), (std::pair<std::size_t, std::size_t>{5, 5}));
  EXPECT_EQ(WindowEmbedding(resumed).left(), 0u);
  EXPECT_EQ(resumed.query(testing::FIG_TREE.query, 1).at(0).id, "fig");
  EXPECT_EQ(resumed.query(testing::CAR_BATTERY.query, 1).at(0).id, "battery");
  EXPECT_EQ(resumed.query(testing::KANJI.query, 1).at(0).id, "kanji");
  // Embedding again is not a write: the recents keep their order.
  EXPECT_EQ(ids_of(resumed.fetch(8)), recent);
  // Every document is longer than one window of 384 floats.
  EXPECT_EQ(run_sql(database, "SELECT COUNT(*) FROM records WHERE length(embedding) > 1536"), "8");

  // A store of format 1 holds the windows of an earlier plan: every record is embedded again,
  // and found meanwhile.
  store_.reset();
  run_sql(database, "PRAGMA user_version = 1");
  Collection& earlier = open();
  EXPECT_EQ(run_sql(database, "PRAGMA user_version"), "6");
  EXPECT_EQ(WindowEmbedding(earlier).left(), 8u);
  EXPECT_EQ(earlier.query(testing::KANJI.query, 1).at(0).id, "kanji");
  WindowEmbedding(earlier).run([](std::size_t, std::size_t) {}, {});
  EXPECT_EQ(WindowEmbedding(earlier).left(), 0u);
  EXPECT_EQ(earlier.query(testing::KANJI.query, 1).at(0).id, "kanji");

  // A store of format 2 gains tombstones and keeps its windows.
  store_.reset();
  run_sql(database, "DROP TABLE tombstones");
  run_sql(database, "PRAGMA user_version = 2");
  Collection& current = open();
  EXPECT_EQ(run_sql(database, "PRAGMA user_version"), "6");
  EXPECT_EQ(WindowEmbedding(current).left(), 0u);
  current.add_tombstones({{"key", 1}});
  EXPECT_EQ(current.tombstone_time("key"), 1);

  // A store of format 5 gains the table of replaced versions, through the step to 6.
  store_.reset();
  run_sql(database, "DROP TABLE replaced_documents");
  run_sql(database, "PRAGMA user_version = 5");
  Collection& five = open();
  EXPECT_EQ(run_sql(database, "PRAGMA user_version"), "6");
  EXPECT_EQ(five.count(), 8u);
  EXPECT_EQ(run_sql(database, "SELECT COUNT(*) FROM replaced_documents"), "0");

  // A store of a later format, or of one that never was, is refused rather than misread.
  for (const char* version : {"PRAGMA user_version = 7", "PRAGMA user_version = -1"}) {
    store_.reset();
    run_sql(database, version);
    EXPECT_THROW(open(), StoreError) << version;
  }
}

TEST_F(VectorStoreTest, TombstonesKeepOnlyTheKeysDigestAndGoWithTheirRemoval) {
  const std::string key = "https://zq85.test/c/1";
  Collection& notes = open();
  Collection& elsewhere = store_->get_or_create_collection("elsewhere", {});
  notes.add({{"gone", "a note zq86", {{"url", key}}}, NOTES[0]});
  ASSERT_TRUE(notes.remove("gone", Tombstone{key, 1700000000}));
  EXPECT_EQ(notes.tombstone_time(key), 1700000000);
  EXPECT_EQ(elsewhere.tombstone_time(key), std::nullopt);
  // The key's SHA-256 (computed by sha256sum) is all that reaches the disk.
  EXPECT_FALSE(on_disk(store_dir(), "zq85"));
  EXPECT_FALSE(on_disk(store_dir(), "zq86"));
  EXPECT_EQ(run_sql(store_dir() / "store.sqlite3", "SELECT lower(hex(key_digest)) FROM tombstones"),
            "171ab603e9bfa2ac810239275b96c4951a1e8fa3c3e1600027ee96884b020a35");

  // A key keeps its latest time; a call with a NaN time records none of its tombstones, and a
  // removal with one removes nothing.
  notes.add_tombstones({{key, 1600000000}, {"second", 5}});
  EXPECT_EQ(notes.tombstone_time(key), 1700000000);
  EXPECT_EQ(notes.tombstone_time("second"), 5);
  EXPECT_THROW(notes.add_tombstones({{"third", 1}, {"fourth", std::nan("")}}), StoreError);
  EXPECT_EQ(notes.tombstone_time("third"), std::nullopt);
  EXPECT_THROW(notes.remove(NOTES[0].id, Tombstone{"third", std::nan("")}), StoreError);
  EXPECT_EQ(notes.get(NOTES[0].id), NOTES[0]);
  EXPECT_FALSE(notes.remove("never stored", Tombstone{"third", 1}));
  EXPECT_EQ(notes.tombstone_time("third"), std::nullopt);

  // They last, until a write clears them.
  Collection& reopened = open();
  EXPECT_EQ(reopened.tombstone_time(key), 1700000000);
  const std::vector<std::string> keys{key};
  reopened.add_embedded({{"back", "a note", {}}}, {reopened.embed_document("a note")}, keys);
  EXPECT_EQ(reopened.tombstone_time(key), std::nullopt);
  const std::vector<std::string> second{"second"};
  reopened.update_embedded({{"back", "a note", {}}}, {reopened.embed_document("a note")}, second);
  EXPECT_EQ(reopened.tombstone_time("second"), std::nullopt);
}

// A copy dated `at` of the record keyed `key` ("" for none), holding `text`.
Record keyed_copy(const std::string& id, const std::string& key, double at, const std::string& text) {
  Metadata metadata{{"kind", std::string("note")}, {"at", at}};
  if (!key.empty()) metadata.emplace_back("key", key);
  return {id, text, std::move(metadata)};
}

TEST_F(VectorStoreTest, PutByKeyFollowsItsRulesInOrder) {
  const KeyFields fields{"key", "at", {"kind"}};
  Collection& notes = open();
  const struct {
    const char* name;
    Record record;
    std::optional<double> date;
    PutOutcome outcome;
    std::string id;            // of the result
    std::string stored_text;   // of the record carrying the key afterwards
  } cases[] = {
      {"a new key", keyed_copy("k1", "K", 10, "first text"), 10, PutOutcome::added, "k1",
       "first text"},
      {"the same copy, later", keyed_copy("k2", "K", 50, "first text"), 50,
       PutOutcome::unchanged, "k1", "first text"},
      {"an older copy", keyed_copy("k3", "K", 5, "older text"), 5, PutOutcome::kept, "k1",
       "first text"},
      {"a newer copy", keyed_copy("k4", "K", 20, "newer text"), 20, PutOutcome::updated, "k1",
       "newer text"},
      {"an undated older copy", keyed_copy("k5", "K", 1, "undated text"), std::nullopt,
       PutOutcome::updated, "k1", "undated text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PutResult put = notes.put_by_key(c.record, fields, c.date);
    EXPECT_EQ(put.outcome, c.outcome);
    EXPECT_EQ(put.id, c.id);
    EXPECT_THAT(notes.ids_where("key", std::string("K"), 10), ElementsAre("k1"));
    EXPECT_EQ(notes.get("k1")->document, c.stored_text);
  }

  // A tombstone keeps out the copies dated no later, and goes with the next write.
  ASSERT_TRUE(notes.remove_keyed("k1", "key", 100));
  EXPECT_EQ(notes.tombstone_time("K"), 100);
  EXPECT_EQ(notes.put_by_key(keyed_copy("k6", "K", 100, "late"), fields, 100).outcome,
            PutOutcome::forgotten);
  EXPECT_EQ(notes.count(), 0u);
  const PutResult back = notes.put_by_key(keyed_copy("k7", "K", 101, "back"), fields, 101);
  EXPECT_EQ(back.outcome, PutOutcome::added);
  EXPECT_EQ(back.id, "k7");
  EXPECT_EQ(notes.tombstone_time("K"), std::nullopt);

  // Without a key, a record without one dated the same instant holding the same is this copy;
  // one differing by a compared field is not.
  EXPECT_EQ(notes.put_by_key(keyed_copy("n1", "", 7, "plain"), fields, 7).outcome,
            PutOutcome::added);
  const PutResult same = notes.put_by_key(keyed_copy("n2", "", 7, "plain"), fields, 7);
  EXPECT_EQ(same.outcome, PutOutcome::unchanged);
  EXPECT_EQ(same.id, "n1");
  Record other_kind = keyed_copy("n3", "", 7, "plain");
  other_kind.metadata[0].second = std::string("draft");
  EXPECT_EQ(notes.put_by_key(other_kind, fields, 7).outcome, PutOutcome::added);
  EXPECT_EQ(notes.count(), 3u);
}

TEST_F(VectorStoreTest, ASuccessionIsWrittenOnlyOverItsRecordAndKeepsWhatItReplacesUntilRemoved) {
  const KeyFields fields{"key", "at", {"kind"}};
  Collection& notes = open();
  Record first = keyed_copy("k1", "K", 10, "first text zq31");
  first.metadata.emplace_back("title", std::string("First title"));
  // Made as if no record carried the key, or from another document: stale, nothing written.
  ASSERT_EQ(notes.put_by_key(first, fields, 10, Succession{std::nullopt, 1}).outcome,
            PutOutcome::added);
  const struct {
    const char* name;
    std::optional<std::string> made_from;
  } stale[] = {{"none stored", std::nullopt}, {"another document", "other text"}};
  for (const auto& c : stale) {
    SCOPED_TRACE(c.name);
    const PutResult put = notes.put_by_key(keyed_copy("k2", "K", 20, "second text"), fields, 20,
                                           Succession{c.made_from, 100});
    EXPECT_EQ(put.outcome, PutOutcome::stale);
    EXPECT_EQ(put.id, "k1");
    EXPECT_EQ(notes.get("k1")->document, "first text zq31");
  }
  EXPECT_EQ(notes.put_by_key(keyed_copy("n1", "N", 20, "new"), fields, 20,
                             Succession{"a document", 100}).outcome,
            PutOutcome::stale);
  EXPECT_EQ(notes.count(), 1u);
  EXPECT_TRUE(notes.replaced_versions("k1").empty());

  // Over its own record: written, keeping the document replaced when asked to, newest first.
  EXPECT_EQ(notes.put_by_key(keyed_copy("k2", "K", 20, "second text zq32"), fields, 20,
                             Succession{"first text zq31", 100}).outcome,
            PutOutcome::updated);
  EXPECT_EQ(notes.put_by_key(keyed_copy("k3", "K", 30, "third text"), fields, 30,
                             Succession{"second text zq32", 200}).outcome,
            PutOutcome::updated);
  EXPECT_EQ(notes.put_by_key(keyed_copy("k4", "K", 40, "fourth text"), fields, 40,
                             Succession{"third text", std::nullopt}).outcome,
            PutOutcome::updated);
  EXPECT_EQ(notes.replaced_versions("k1"),
            (std::vector<ReplacedVersion>{{"second text zq32", "", 200},
                                          {"first text zq31", "First title", 100}}));
  EXPECT_TRUE(notes.replaced_versions("unknown").empty());

  // Pruned by the time they were replaced at, the others kept, through a reopening.
  EXPECT_EQ(notes.prune_replaced(100), 0u);
  EXPECT_EQ(notes.prune_replaced(150), 1u);
  EXPECT_EQ(open().replaced_versions("k1"),
            (std::vector<ReplacedVersion>{{"second text zq32", "", 200}}));

  // Removed with their record, leaving no text on disk.
  ASSERT_TRUE(store_->get_or_create_collection("notes", {}).remove("k1"));
  EXPECT_EQ(run_sql(store_dir() / "store.sqlite3", "SELECT COUNT(*) FROM replaced_documents"), "0");
  EXPECT_FALSE(on_disk(store_dir(), "zq32"));
}

TEST_F(VectorStoreTest, ConcurrentPutsOfOneNewKeyMakeOneRecord) {
  const KeyFields fields{"key", "at", {"kind"}};
  Collection& notes = open();
  constexpr int THREADS = 4;
  std::vector<PutResult> results(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      results[t] = notes.put_by_key(
          keyed_copy("t" + std::to_string(t), "shared", 1, "text of thread " + std::to_string(t)),
          fields, std::nullopt);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(notes.count(), 1u);
  const auto ids = notes.ids_where("key", std::string("shared"), 10);
  ASSERT_EQ(ids.size(), 1u);
  int added = 0;
  for (const PutResult& result : results) {
    EXPECT_EQ(result.id, ids.front());
    added += result.outcome == PutOutcome::added;
  }
  EXPECT_EQ(added, 1);
}

TEST_F(VectorStoreTest, CorruptDatabaseThrowsStoreError) {
  const fs::path database = store_dir() / "store.sqlite3";
  auto overwrite = [&](std::uintmax_t offset, std::string_view bytes) {
    std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  auto change = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"not a database", [&] {
         fs::resize_file(database, 0);
         overwrite(0, std::string(8192, 'x'));
       }},
      {"pages overwritten", [&] { overwrite(100, std::string(fs::file_size(database) - 100, '\x5a')); }},
      {"cut in half", [&] { fs::resize_file(database, fs::file_size(database) / 2); }},
      {"a directory in its place", [&] {
         fs::remove(database);
         fs::create_directory(database);
       }},
      {"embedding of the wrong size", [&] { change("UPDATE records SET embedding = x'0000'"); }},
      {"collection of another dimension", [&] { change("UPDATE collections SET dimension = 3"); }},
      // Opening reads no index, so only a check of the whole file finds this.
      {"an index page zeroed", [&] { testing::zero_root_page(database, "record_metadata_by_value"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(store_dir());
    {
      Collection& notes = open();
      for (int i = 0; i < 10; ++i) {
        notes.add({{std::to_string(i), NOTES[i % NOTES.size()].document, NOTES[0].metadata}});
      }
      store_.reset();
    }
    c.damage();
    EXPECT_THROW(open(), StoreError) << c.name;
    store_.reset();
  }
}

// With the check after opening, reads go on and writes wait for it: let through once it finds
// the file sound, refused for good once it finds it damaged, the file left as it was.
TEST_F(VectorStoreTest, CheckAfterOpeningHoldsWritesUntilItHasFoundTheDatabaseSound) {
  const fs::path database = store_dir() / "store.sqlite3";
  for (const bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "damaged" : "sound");
    fs::remove_all(store_dir());
    {
      Collection& notes = open();
      notes.add({{"kept", NOTES[0].document, NOTES[0].metadata}});
      store_.reset();
    }
    if (damage) testing::zero_root_page(database, "record_metadata_by_value");
    const auto size = fs::file_size(database);
    Collection& notes =
        reopen_store(testing::shared_embedder(), StoreOptions{.check = StoreOptions::Check::later})
            .get_or_create_collection("notes", {});
    EXPECT_TRUE(notes.get("kept").has_value());
    const Record fresh{"new", NOTES[1].document, NOTES[1].metadata};
    const std::vector<std::vector<float>> windows{notes.embed_record(fresh)};
    std::atomic<bool> written = false;
    std::thread writer([&] {
      try {
        notes.add_embedded({fresh}, windows);
        written = true;
      } catch (const StoreError& refused) {
        EXPECT_NE(std::string(refused.what()).find("the database is damaged"), std::string::npos);
      }
    });
    // Reads of the rows go on while the write waits (a wait under the rows' lock would hang here,
    // once the writer has come to it).
    for (int read = 0; read < 2000; ++read) {
      ASSERT_EQ(notes.count(), 1u);
      std::this_thread::yield();
    }
    EXPECT_EQ(notes.query_embedded(windows.front(), 1).size(), 1u);
    if (damage) {
      EXPECT_THROW(store_->check_soundness(), StoreError);
    } else {
      store_->check_soundness();
    }
    writer.join();
    EXPECT_EQ(written, !damage);
    EXPECT_EQ(notes.get("new").has_value(), !damage);
    EXPECT_NO_THROW(store_->check_soundness());  // once is enough
    if (damage) {
      EXPECT_THROW(notes.remove("kept"), StoreError);
      store_.reset();
      EXPECT_EQ(fs::file_size(database), size);
      EXPECT_THROW(open(), StoreError);
    }
    store_.reset();
  }
}

// A check stopped before its end, as when the service stops, leaves no write waiting for ever.
TEST_F(VectorStoreTest, StoppedCheckRefusesTheWrites) {
  { open().add({{"kept", NOTES[0].document, NOTES[0].metadata}}); }
  Collection& notes =
      reopen_store(testing::shared_embedder(), StoreOptions{.check = StoreOptions::Check::later})
          .get_or_create_collection("notes", {});
  std::stop_source stop;
  stop.request_stop();
  store_->check_soundness(stop.get_token());
  EXPECT_THROW(notes.add({{"new", NOTES[1].document, NOTES[1].metadata}}), StoreError);
  EXPECT_TRUE(notes.get("kept").has_value());
  EXPECT_FALSE(notes.get("new").has_value());
}

}  // namespace
}  // namespace ostrivane::vectorstore
