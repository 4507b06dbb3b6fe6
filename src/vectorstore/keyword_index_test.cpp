// The keyword index of a collection, through Collection: ranking, query text,
// and the index kept in step with every write, a kill, an old store and a
// removal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "support/fake_embedder.h"
#include "support/first_value.h"
#include "support/kill_midway.h"
#include "support/store_fixture.h"
#include "vectorstore/upgrade_passes.h"
#include "vectorstore/vector_store.h"

namespace ostrivane::vectorstore {
namespace {

namespace fs = std::filesystem;

// One unit window per record: words need no meaning.
std::vector<std::vector<float>> unit_windows(std::size_t records) {
  std::vector<float> window(testing::FakeEmbedder::DIMENSION, 0.0f);
  window[0] = 1.0f;
  return std::vector<std::vector<float>>(records, window);
}

Record titled(std::string id, std::string title, std::string document) {
  return {std::move(id), std::move(document), {{"title", std::move(title)}}};
}

std::vector<std::string> ids(const std::vector<KeywordMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& match : matches) out.push_back(match.id);
  return out;
}

std::vector<std::string> sorted_ids(const std::vector<KeywordMatch>& matches) {
  auto out = ids(matches);
  std::sort(out.begin(), out.end());
  return out;
}

using ostrivane::testing::run_sql;

// Words need no meaning: the fake embedder stands in for the model.
class KeywordIndexTest : public testing::StoreFixture {
 protected:
  Collection& open(const std::string& name = "notes") {
    if (!store_) reopen_store(testing::fake_embedder());
    return store_->get_or_create_collection(name, {});
  }

  Collection& reopen() {
    store_.reset();
    return open();
  }

  void add(Collection& collection, const std::vector<Record>& records) {
    collection.add_embedded(records, unit_windows(records.size()));
  }
};

// BM25F as documented, written out again over literal counts.
struct Field {
  double count, length, mean;
};
double term_part(double records, double holders, Field title, Field document) {
  constexpr double K1 = 0.3, B = 0.1, TITLE = 8.0;
  const double idf = std::log(1 + (records - holders + 0.5) / (holders + 0.5));
  const double tf = TITLE * title.count / (1 - B + B * title.length / title.mean) +
                    document.count / (1 - B + B * document.length / document.mean);
  return idf * tf / (K1 + tf);
}

TEST_F(KeywordIndexTest, RanksByBm25OverTitleAndDocument) {
  Collection& notes = open();
  add(notes, {titled("r1", "Alpha notes", "Alpha beta beta gamma."),
              titled("r2", "Other", "beta delta"),
              {"r3", "gamma gamma gamma delta epsilon", {}}});
  // Lengths in terms: r1 (2, 4), r2 (1, 2), r3 (0, 5); means 1 and 11/3.
  const double mean_document = 11.0 / 3;
  auto title = [](double count, double length) { return Field{count, length, 1}; };
  auto document = [&](double count, double length) { return Field{count, length, mean_document}; };

  const auto found = notes.keyword_query("the beta, GAMMA", 10);
  ASSERT_EQ(ids(found), (std::vector<std::string>{"r1", "r3", "r2"}));
  const double expected[] = {
      term_part(3, 2, title(0, 2), document(2, 4)) + term_part(3, 2, title(0, 2), document(1, 4)),
      term_part(3, 2, title(0, 0), document(3, 5)),
      term_part(3, 2, title(0, 1), document(1, 2)),
  };
  const std::size_t matched[] = {2, 1, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(found[i].score, expected[i], 1e-12) << found[i].id;
    EXPECT_EQ(found[i].matched_terms, matched[i]) << found[i].id;
    EXPECT_EQ(found[i].query_terms, 2u);
    EXPECT_NEAR(found[i].best, 2 * std::log(1.6), 1e-12);
  }
  // A word no record holds counts in the bound as held by none: ln(1 + 3.5 / 0.5).
  const auto unknown = notes.keyword_query("beta zebra", 10);
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_NEAR(unknown[0].best, std::log(1.6) + std::log(8.0), 1e-12);
  const auto alpha = notes.keyword_query("alpha", 10);
  ASSERT_EQ(ids(alpha), std::vector<std::string>{"r1"});
  EXPECT_NEAR(alpha[0].score, term_part(3, 1, title(1, 2), document(1, 4)), 1e-12);
  EXPECT_EQ(ids(notes.keyword_query("beta gamma", 1)), std::vector<std::string>{"r1"});
  EXPECT_TRUE(notes.keyword_query("beta", 0).empty());
  // A filter lets through only the records it names.
  const auto r3 = notes.keyword_query("gamma", 1).at(0).number;
  EXPECT_EQ(ids(notes.keyword_query("beta gamma", 10, std::vector<std::int64_t>{r3})),
            std::vector<std::string>{"r3"});

  // A word in the title outweighs the same word in a document of the same length.
  Collection& titles = open("titles");
  add(titles, {titled("in-document", "four", "kestrel two three"),
               titled("in-title", "kestrel", "one two three")});
  EXPECT_EQ(ids(titles.keyword_query("Kestrel", 10)),
            (std::vector<std::string>{"in-title", "in-document"}));
}

TEST_F(KeywordIndexTest, StopWordsAndPhrases) {
  Collection& notes = open();
  add(notes, {titled("ml", "", "Machine learning is fun"),
              titled("lm", "", "learning about the machine"),
              titled("oom", "", "the process ran out of memory"),
              titled("mem", "", "memory ran out of the process")});
  const struct {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"the of", {}},
      {"in the", {}},
      {"machine learning", {"lm", "ml"}},
      {"\"machine learning\"", {"ml"}},
      {"\"learning machine", {"lm", "ml"}},
      {"\"out of memory\"", {"oom"}},
      {"\"memory\" the", {"mem", "oom"}},
      {"\"machine learning\" memory", {"mem", "ml", "oom"}},
      {"\"fun machine\"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_ids(notes.keyword_query(c.query, 10)), c.ids) << c.query;
}

TEST_F(KeywordIndexTest, QueryTextIsNeverIndexSyntax) {
  Collection& notes = open();
  add(notes, {titled("cpp", "C++", "templates and std::vector"),
              titled("sql", "", "SELECT * FROM users; DROP TABLE users"),
              titled("near", "", "NEAR the station")});
  const struct {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {}}, {"\"", {}}, {"*", {}}, {"-", {}}, {"()", {}}, {"AND OR NOT", {}},
      {"users*", {"sql"}}, {"title:users", {"sql"}}, {"-users", {"sql"}},
      {"NEAR(station)", {"near"}}, {"\"unclosed users", {"sql"}},
      {"'; DROP TABLE records; --", {"sql"}}, {"c++", {"cpp"}}, {"std::vector", {"cpp"}},
      {std::string("\xff\xfe\0users", 8), {"sql"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted_ids(notes.keyword_query(c.query, 10)), c.ids) << c.query;
  }
}

TEST_F(KeywordIndexTest, IndexFollowsAddUpdateAndRemove) {
  Collection& notes = open();
  Collection& other = open("other");
  add(other, {titled("o", "safari", "quokka")});
  add(notes, {titled("a", "Safari", "zebra quokka"), titled("b", "Tundra", "walrus")});
  EXPECT_EQ(ids(notes.keyword_query("quokka", 10)), std::vector<std::string>{"a"});

  notes.update_embedded({titled("a", "Reef", "walrus walrus")}, unit_windows(1));
  EXPECT_TRUE(notes.keyword_query("quokka safari zebra", 10).empty());
  EXPECT_EQ(ids(notes.keyword_query("walrus", 10)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(notes.keyword_query("reef", 10)), std::vector<std::string>{"a"});

  ASSERT_TRUE(notes.remove("a"));
  EXPECT_EQ(ids(notes.keyword_query("walrus reef", 10)), std::vector<std::string>{"b"});
  ASSERT_TRUE(notes.remove("b"));
  EXPECT_TRUE(notes.keyword_query("walrus", 10).empty());
  // Nothing of the collection's words is left; the other collection keeps its own.
  store_.reset();
  const std::string notes_number =
      run_sql(database(), "SELECT number FROM collections WHERE name = 'notes'");
  EXPECT_EQ(run_sql(database(), "SELECT COUNT(*) FROM keyword_records WHERE collection = " +
                                    notes_number),
            "0");
  EXPECT_EQ(run_sql(database(), "SELECT COUNT(*) FROM keyword_records"), "1");
  EXPECT_EQ(ids(open("other").keyword_query("quokka safari", 10)), std::vector<std::string>{"o"});
}

std::string unique_word(int batch, int part) {
  return "zqb" + std::to_string(batch) + "x" + std::to_string(part);
}

std::string record_id(int batch, int part) {
  return std::to_string(batch) + "-" + std::to_string(part);
}

TEST_F(KeywordIndexTest, KilledWriterLeavesTheIndexInStepWithTheRecords) {
  constexpr int MAX_BATCHES = 2000;
  constexpr int ACKS_BEFORE_KILL = 20;
  const testing::KilledWriter killed = testing::kill_midway(ACKS_BEFORE_KILL, [&](const auto& ack) {
    Collection& log = open();
    for (int batch = 0; batch < MAX_BATCHES; ++batch) {
      std::vector<Record> records;
      for (int part = 0; part < 2; ++part) {
        records.push_back(titled(record_id(batch, part), "entry",
                                 "common words and " + unique_word(batch, part)));
      }
      log.add_embedded(records, unit_windows(2));
      if (batch % 3 == 2) log.remove(record_id(batch - 1, 0));
      ack(batch);
    }
  });
  ASSERT_TRUE(killed.reaped);
  ASSERT_EQ(killed.before_kill, std::size_t{ACKS_BEFORE_KILL}) << "child status " << killed.status;

  Collection& log = open();
  EXPECT_EQ(WordIndexing(log).left(), 0u);
  const auto records = log.fetch(2 * MAX_BATCHES);
  ASSERT_GE(records.size(), 2u * ACKS_BEFORE_KILL - ACKS_BEFORE_KILL / 3);
  EXPECT_EQ(run_sql(database(), "SELECT COUNT(*) FROM keyword_records"),
            std::to_string(records.size()));
  EXPECT_EQ(log.keyword_query("common words", 2 * MAX_BATCHES).size(), records.size());
  for (const auto& record : records) {
    const std::string word = record.document.substr(record.document.rfind(' ') + 1);
    EXPECT_EQ(ids(log.keyword_query(word, 10)), std::vector<std::string>{record.id});
  }
}

TEST_F(KeywordIndexTest, StoreOfFormatThreeIsIndexedInTheBackgroundResumably) {
  std::vector<Record> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back(titled("c" + std::to_string(i), "note", "shared " + unique_word(i, 0)));
  }
  add(open(), records);
  store_.reset();
  for (const char* sql : {"DROP TABLE keyword_records", "PRAGMA user_version = 3"}) {
    run_sql(database(), sql);
  }

  // Opened, it answers at once, from the records indexed so far.
  Collection& old = open();
  EXPECT_EQ(run_sql(database(), "PRAGMA user_version"), "6");
  EXPECT_EQ(WordIndexing(old).left(), 5u);
  EXPECT_TRUE(old.keyword_query("shared", 10).empty());
  std::stop_source stop;
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  WordIndexing(old).run(
      [&](std::size_t done, std::size_t total) {
        progress.emplace_back(done, total);
        if (done == 2) stop.request_stop();
      },
      stop.get_token());
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 5}, {2, 5}}));
  EXPECT_EQ(sorted_ids(old.keyword_query("shared", 10)), (std::vector<std::string>{"c0", "c1"}));

  // Reopened, as after a kill; an update indexes its record on the way.
  Collection& resumed = reopen();
  resumed.update_embedded({titled("c4", "note", "changed " + unique_word(4, 1))}, unit_windows(1));
  EXPECT_EQ(WordIndexing(resumed).left(), 2u);
  progress.clear();
  WordIndexing(resumed).run(
      [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); }, {});
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(WordIndexing(resumed).left(), 0u);
  EXPECT_EQ(sorted_ids(resumed.keyword_query("shared", 10)),
            (std::vector<std::string>{"c0", "c1", "c2", "c3"}));
  EXPECT_EQ(ids(resumed.keyword_query(unique_word(4, 1), 10)), std::vector<std::string>{"c4"});
  EXPECT_EQ(run_sql(database(), "SELECT COUNT(*) FROM keyword_records"), "5");
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(KeywordIndexTest, RemovalLeavesNoWordOfTheRecordInAnyFile) {
  Collection& notes = open();
  const std::string document = "Plan for the Zürich QZ7781 offsite with Brünnhilde and Hyperion";
  add(notes, {titled("gone", "Kestrelmoor Offsite", document),
              titled("kept", "kept", "Hyperion stays qzkept")});
  const char* gone[] = {"zurich", "qz7781", "brunnhilde", "kestrelmoor", "Kestrelmoor",
                        "Zürich", document.c_str()};
  auto found_in_store = [&](const std::string& text) {
    for (const auto& file : fs::directory_iterator(store_dir())) {
      if (bytes_of(file.path()).find(text) != std::string::npos) return true;
    }
    return false;
  };
  for (const char* word : {"zurich", "qz7781", "brunnhilde", "kestrelmoor"}) {
    ASSERT_TRUE(found_in_store(word)) << word;
  }
  ASSERT_TRUE(notes.remove("gone"));
  for (const char* word : gone) EXPECT_FALSE(found_in_store(word)) << word;
  EXPECT_TRUE(found_in_store("hyperion"));
  EXPECT_TRUE(found_in_store("qzkept"));
  store_.reset();
  for (const char* word : gone) EXPECT_FALSE(found_in_store(word)) << word;
}

}  // namespace
}  // namespace ostrivane::vectorstore

namespace ostrivane::vectorstore {
namespace {

TEST_F(KeywordIndexTest, WordsLeftOutAtOpeningLoadLaterAndMeanwhileFollowWrites) {
  // More than two batches, each record holding its own word and a shared one.
  const int records = 2 * static_cast<int>(WordLoading::BATCH) + 10;
  std::vector<Record> written;
  for (int i = 0; i < records; ++i) {
    written.push_back(titled(record_id(0, i), "shared", unique_word(0, i) + " common"));
  }
  add(open(), written);
  Collection& notes = reopen_store(testing::fake_embedder()).get_or_create_collection("notes", {}, 3);

  // The most recent are in; the oldest are not yet.
  EXPECT_EQ(WordLoading(notes).left(), static_cast<std::size_t>(records - 3));
  EXPECT_EQ(ids(notes.keyword_query(unique_word(0, records - 1), 10)),
            std::vector<std::string>{record_id(0, records - 1)});
  EXPECT_TRUE(notes.keyword_query(unique_word(0, 0), 10).empty());
  // Writes meanwhile: a new record, an update and a removal of records not loaded yet.
  add(notes, {titled("new", "fresh", "zqnew")});
  notes.update_embedded({titled(record_id(0, 1), "renamed", "zqupdated")}, unit_windows(1));
  ASSERT_TRUE(notes.remove(record_id(0, 2)));
  EXPECT_EQ(ids(notes.keyword_query("zqnew", 10)), std::vector<std::string>{"new"});
  EXPECT_EQ(ids(notes.keyword_query("zqupdated", 10)), std::vector<std::string>{record_id(0, 1)});

  // Stopped after its first batch, it goes on where it stopped.
  std::stop_source stop;
  std::size_t reported = 0;
  WordLoading(notes).run(
      [&](std::size_t done, std::size_t total) {
        reported = done;
        EXPECT_EQ(total, static_cast<std::size_t>(records - 4));
        if (done == WordLoading::BATCH) stop.request_stop();
      },
      stop.get_token());
  EXPECT_EQ(reported, WordLoading::BATCH);
  EXPECT_EQ(WordLoading(notes).left(), records - 4 - WordLoading::BATCH);
  EXPECT_TRUE(notes.keyword_query(unique_word(0, 0), 10).empty());
  WordLoading(notes).run([](std::size_t, std::size_t) {}, {});
  EXPECT_EQ(WordLoading(notes).left(), 0u);

  // Now as if loaded whole at opening: the same matches with the same scores.
  const auto loaded = notes.keyword_query("common " + unique_word(0, 0) + " zqupdated", 1000);
  EXPECT_EQ(ids(notes.keyword_query(unique_word(0, 0), 10)),
            std::vector<std::string>{record_id(0, 0)});
  EXPECT_TRUE(notes.keyword_query(unique_word(0, 1) + " " + unique_word(0, 2), 10).empty());
  const auto whole = reopen().keyword_query("common " + unique_word(0, 0) + " zqupdated", 1000);
  ASSERT_EQ(loaded.size(), whole.size());
  EXPECT_EQ(loaded.size(), static_cast<std::size_t>(records - 1));  // the one removed
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(loaded[i].id, whole[i].id);
    EXPECT_NEAR(loaded[i].score, whole[i].score, 1e-12);
  }
}

}  // namespace
}  // namespace ostrivane::vectorstore
