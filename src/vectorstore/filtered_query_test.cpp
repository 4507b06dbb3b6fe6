// Filtered queries, each result's nearest window and the title's window,
// through a real store: with vectors of the fake embedder where the test
// makes them, with the real model where the title's window must be found by
// meaning.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_embedder.h"
#include "support/model.h"
#include "support/nearest_reference.h"
#include "support/store_fixture.h"
#include "vectorstore/vector_store.h"

namespace ostrivane::vectorstore {
namespace {

const char* const ANIMALS[] = {"otter", "heron", "badger", "lynx"};
const char* const PLACES[] = {"harbour", "orchard", "library"};

// Window w of record r: a sentence of its own, so that querying it finds
// that very window.
std::string sentence(std::size_t r, std::size_t w) {
  return "Note " + std::to_string(r) + ": the " + ANIMALS[r % 4] + " waited by the " +
         PLACES[w % 3] + " for " + std::to_string(w + 2) + " hours.";
}

constexpr std::size_t RECORDS = 12;
const char* const PLATFORMS[] = {"claude", "chatgpt", "gemini"};

// Record r: platform PLATFORMS[r % 3], number r under "at" except record 11,
// whose "at" is text; 1 + r % 3 windows.
struct Fixture {
  std::vector<Record> records;
  std::vector<std::vector<float>> windows;

  Fixture() {
    for (std::size_t r = 0; r < RECORDS; ++r) {
      Metadata metadata{{"platform", std::string(PLATFORMS[r % 3])}};
      metadata.emplace_back("at", r == 11 ? MetadataValue(std::string("5"))
                                          : MetadataValue(static_cast<double>(r)));
      std::vector<float> rows;
      for (std::size_t w = 0; w < 1 + r % 3; ++w) {
        const std::vector<float> row = testing::fake_embedder()->embed_query(sentence(r, w));
        rows.insert(rows.end(), row.begin(), row.end());
      }
      records.push_back({std::string("r").append(std::to_string(r)), sentence(r, 0), std::move(metadata)});
      windows.push_back(std::move(rows));
    }
  }
};

struct Expected {
  std::string id;
  double distance;
  std::size_t window;
};

// The reference: every window of every record passing `passes`.
std::vector<Expected> brute_force(const Fixture& fixture, const std::vector<float>& query,
                                  const std::vector<bool>& passes) {
  std::vector<Expected> ranked;
  for (const auto& nearest : testing::nearest_records(fixture.windows, query, RECORDS,
                                                      [&](std::size_t r) { return passes[r]; })) {
    ranked.push_back({fixture.records[nearest.record].id, nearest.distance, nearest.window});
  }
  return ranked;
}

class FilteredQueryTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    notes_ = &reopen_store(testing::fake_embedder()).get_or_create_collection("notes", {});
    notes_->add_embedded(fixture_.records, fixture_.windows);
  }

  Collection* notes_ = nullptr;
  Fixture fixture_;
};

RecordFilter platforms(std::vector<std::string> values) {
  return {RecordFilter::TextIn{"platform", std::move(values)}, std::nullopt};
}

RecordFilter at(std::optional<double> low, std::optional<double> high) {
  return {std::nullopt, RecordFilter::NumberIn{"at", low, high}};
}

TEST_F(FilteredQueryTest, LimitsCountAmongThePassingRecordsAndDistancesAreExact) {
  const struct {
    const char* name;
    RecordFilter filter;
    std::vector<std::size_t> passing;  // record numbers
  } cases[] = {
      {"no filter", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"one platform", platforms({"gemini"}), {2, 5, 8, 11}},
      {"two platforms, one twice", platforms({"claude", "gemini", "claude"}),
       {0, 2, 3, 5, 6, 8, 9, 11}},
      {"no such platform", platforms({"Claude"}), {}},
      {"no platform at all", platforms({}), {}},
      {"a range, bounds included", at(3, 7), {3, 4, 5, 6, 7}},
      {"no lower bound", at(std::nullopt, 2), {0, 1, 2}},
      {"no upper bound; a text value is no number", at(9, std::nullopt), {9, 10}},
      {"no bounds: every number", at(std::nullopt, std::nullopt),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"infinite bounds", at(-std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::infinity()),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"an empty range", at(7, 3), {}},
      {"text and number", {RecordFilter::TextIn{"platform", {"claude", "chatgpt"}},
                           RecordFilter::NumberIn{"at", 4, 11}},
       {4, 6, 7, 9, 10}},
      {"a key no record has", {RecordFilter::TextIn{"colour", {"claude"}}, std::nullopt}, {}},
  };
  const std::string query_text = "an otter waiting by the harbour";
  const std::vector<float> query = testing::fake_embedder()->embed_query(query_text);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> passes(RECORDS, false);
    for (const std::size_t r : c.passing) passes[r] = true;
    const std::vector<Expected> expected = brute_force(fixture_, query, passes);
    for (const std::int64_t n : {1, 3, 5, 20}) {
      SCOPED_TRACE(n);
      const std::vector<Neighbour> found = notes_->query(query_text, n, c.filter);
      ASSERT_EQ(found.size(), std::min<std::size_t>(n, c.passing.size()));
      for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].id, expected[i].id) << "rank " << i;
        EXPECT_NEAR(found[i].distance, expected[i].distance, 1e-6) << "rank " << i;
        EXPECT_EQ(found[i].window, expected[i].window) << "rank " << i;
      }
    }
  }
  EXPECT_THROW(notes_->query(query_text, 3, at(std::nan(""), 3)), StoreError);
  EXPECT_THROW(notes_->query(query_text, 3, at(1, std::nan(""))), StoreError);
}

TEST_F(FilteredQueryTest, TheBestWindowIsTheOneQueried) {
  for (std::size_t r = 0; r < RECORDS; ++r) {
    for (std::size_t w = 0; w < 1 + r % 3; ++w) {
      SCOPED_TRACE(sentence(r, w));
      const std::vector<Neighbour> found =
          notes_->query(sentence(r, w), 1, platforms({PLATFORMS[r % 3]}));
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].id, std::string("r").append(std::to_string(r)));
      EXPECT_EQ(found[0].window, w);
      EXPECT_NEAR(found[0].distance, 0.0, 1e-5);
    }
  }
}

TEST_F(FilteredQueryTest, ATitleIsAWindowAfterTheDocuments) {
  // One window for the short document, a second for the title; "Chat"'s
  // metadata has no text under "title" (a number does not count).
  const std::vector<Record> titled{
      {"Trip", "We compared ferry timetables between the islands.",
       {{"title", std::string("Packing list for a glacier hike")}}},
      {"Chat", "Packing list for a glacier hike", {{"title", 4.0}}},
      {"Blank", "A recipe for lentil soup with cumin.", {{"title", std::string()}}},
  };
  struct Case {
    const char* query;
    std::string id;
    std::size_t window;
  };
  const Case cases[] = {
      {"Packing list for a glacier hike", "Trip", 1},
      {"ferry timetables between the islands", "Trip", 0},
      {"lentil soup", "Blank", 0},
  };
  // Found by meaning: the real model, in a collection of its own.
  notes_ = nullptr;
  Collection& chats =
      reopen_store(testing::shared_embedder()).get_or_create_collection("chats", {});
  chats.add(titled);
  const std::size_t d = chats.dimension();
  EXPECT_EQ(chats.embed_record(titled[0]).size(), 2 * d);
  EXPECT_EQ(chats.embed_record(titled[1]).size(), d);
  EXPECT_EQ(chats.embed_record(titled[2]).size(), d);
  const RecordFilter not_chat{RecordFilter::TextIn{"title", {"Packing list for a glacier hike",
                                                             ""}},
                              std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::vector<Neighbour> found = chats.query(c.query, 1, not_chat);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, c.id);
    EXPECT_EQ(found[0].window, c.window);
  }
  // A new title replaces the old window.
  chats.update({{"Trip", titled[0].document, {{"title", std::string("Sourdough starter care")}}}});
  const std::vector<Neighbour> found = chats.query("Sourdough starter care", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "Trip");
  EXPECT_EQ(found[0].window, 1u);
  EXPECT_NEAR(found[0].distance, 0.0, 1e-5);
}

}  // namespace
}  // namespace ostrivane::vectorstore
