// MemoryDB over the real vector store and embedding model, in temporary directories.
#include <cmath>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "db.h"
#include "embedding/embedding_model.h"
#include "support/fixed_environment.h"
#include "support/long_conversations.h"
#include "support/model.h"
#include "support/service_dirs.h"
#include "support/temp_dir.h"
#include "vectorstore/tables/sqlite_database.h"
#include "vectorstore/vector_store.h"

namespace ostrivane {
namespace {

using testing::FixedEnvironment;
using testing::per_user_store;
using testing::shared_model;
using testing::TempDir;

// A MemoryDB in a fresh per-user folder under a temporary HOME, with its console captured.
class MemoryDBTest : public ::testing::Test {
 protected:
  MemoryDBTest() { environment_.variables["HOME"] = home_.path().string(); }

  MemoryDB& db() {
    if (!db_) {
      db_ = std::make_unique<MemoryDB>(shared_model(), console_,
                                       vectorstore::StoreOptions::Check::on_open, environment_);
    }
    return *db_;
  }

  // Console text written since the last call.
  std::string take_console() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  // Every stored conversation, newest first.
  std::vector<ChatResult> all() { return db().get_recents(1000); }

  TempDir home_;
  FixedEnvironment environment_;
  std::ostringstream out_;
  Console console_{out_};
  std::unique_ptr<MemoryDB> db_;
};

TEST_F(MemoryDBTest, ConstructorPrintsPathAndCreatesStoreInPerUserFolder) {
  db();
  const auto expected = per_user_store(home_.path());
  EXPECT_EQ(db().db_path(), expected);
  EXPECT_EQ(take_console(), "DEBUG: Using DB Path: " + expected.string() + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(expected));
}

TEST_F(MemoryDBTest, ReplIdChoosesWorkingDirectoryOnlyWhenNonEmpty) {
  TempDir work;
  environment_.working = work.path();
  environment_.variables["REPL_ID"] = "";
  EXPECT_EQ(choose_store_directory(environment_), per_user_store(home_.path()));
  environment_.variables["REPL_ID"] = "anything";
  EXPECT_EQ(choose_store_directory(environment_), work.path() / "chroma_db");
  EXPECT_FALSE(std::filesystem::exists(work.path() / "chroma_db"));  // the store creates it
}

TEST_F(MemoryDBTest, HomeIsTheVariableWithoutTrailingSlashesElseTheAccountsHome) {
  TempDir account;
  environment_.home = account.path().string();
  environment_.variables["HOME"] = home_.path().string() + "//";
  EXPECT_EQ(choose_store_directory(environment_), per_user_store(home_.path()));
  environment_.variables.erase("HOME");
  EXPECT_EQ(choose_store_directory(environment_), per_user_store(account.path()));
  EXPECT_TRUE(std::filesystem::is_directory(per_user_store(account.path()).parent_path()));
}

TEST_F(MemoryDBTest, UnopenableStorePropagatesAfterPrintingPath) {
  const auto store = per_user_store(home_.path());
  std::filesystem::create_directories(store.parent_path());
  std::ofstream(store) << "not a directory";
  EXPECT_THROW(db(), vectorstore::StoreError);
  EXPECT_EQ(take_console(), "DEBUG: Using DB Path: " + store.string() + "\n");
}

TEST_F(MemoryDBTest, SameUrlUpdatesInPlace) {
  db();
  take_console();
  const std::string url = "https://chat.example/c/1";
  const auto first = db().add_chat("gpt", "first text about cooking", "First", url, "first summary");
  EXPECT_EQ(take_console(), "");
  const double first_time = all().at(0).timestamp;

  const auto second = db().add_chat("claude", "second text about astronomy", std::nullopt, url,
                                    "second summary");
  EXPECT_EQ(second, first);
  EXPECT_EQ(take_console(),
            "DEBUG: Found existing chat for URL " + url + ", updating ID " + first + "\n");
  const auto stored = all();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "second text about astronomy");
  EXPECT_EQ(stored[0].platform, "claude");
  EXPECT_EQ(stored[0].title, "Chat on claude");
  EXPECT_EQ(stored[0].url, url);
  EXPECT_EQ(stored[0].summary, "second summary");
  EXPECT_GE(stored[0].timestamp, first_time);
  EXPECT_EQ(db().search("astronomy", 1).at(0).content, "second text about astronomy");
}

TEST_F(MemoryDBTest, ChatIdsAreCanonicalVersion4Uuids) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto id = db().add_chat("p", "text " + std::to_string(i), std::nullopt, std::nullopt,
                                  std::nullopt);
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE(std::isdigit(id[k]) || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(MemoryDBTest, UrlsAreComparedAsExactText) {
  const std::vector<std::string> urls = {"https://a.example/x", "https://a.example/X",
                                         "https://a.example/x/", " "};
  std::set<std::string> ids;
  for (const auto& url : urls) ids.insert(db().add_chat("p", "c " + url, std::nullopt, url, std::nullopt));
  EXPECT_EQ(ids.size(), urls.size());
  // A URL of blanks is a URL like any other: looked up and kept.
  take_console();
  const auto again = db().add_chat("p", "blank again", std::nullopt, " ", std::nullopt);
  EXPECT_TRUE(ids.count(again));
  EXPECT_EQ(take_console(), "DEBUG: Found existing chat for URL  , updating ID " + again + "\n");
  EXPECT_EQ(all().size(), urls.size());
}

TEST_F(MemoryDBTest, EmptyUrlIsNoUrl) {
  db();
  take_console();
  const auto a = db().add_chat("p", "one", std::nullopt, "", std::nullopt);
  const auto b = db().add_chat("p", "two", std::nullopt, "", std::nullopt);
  EXPECT_NE(a, b);
  EXPECT_EQ(take_console(), "");
  for (const auto& result : all()) EXPECT_EQ(result.url, "");
}

TEST_F(MemoryDBTest, TitleAndSummaryRules) {
  struct Case {
    std::string platform;
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::string expected_title;
    std::string expected_summary;
  };
  const std::vector<Case> cases = {
      {"gpt", std::nullopt, std::nullopt, "Chat on gpt", ""},
      {"gpt", "", "", "Chat on gpt", ""},
      {"", std::nullopt, "s", "Chat on ", "s"},
      {"gpt", "   ", "  ", "   ", "  "},
      {"gpt", "Mine", "sum", "Mine", "sum"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    db().add_chat(c.platform, "case " + std::to_string(i), c.title, std::nullopt, c.summary);
    const auto newest = all().at(0);
    EXPECT_EQ(newest.content, "case " + std::to_string(i));
    EXPECT_EQ(newest.platform, c.platform);
    EXPECT_EQ(newest.title, c.expected_title) << i;
    EXPECT_EQ(newest.summary, c.expected_summary) << i;
    EXPECT_FALSE(newest.distance.has_value());
  }
}

TEST_F(MemoryDBTest, MissingMetadataReadsAsDefaults) {
  using vectorstore::Metadata;
  {
    vectorstore::Store store(per_user_store(home_.path()), testing::shared_embedder());
    auto& collection = store.get_or_create_collection(
        "chat_history", {{"hnsw:space", std::string("cosine")}});
    collection.add({
        {"bare", "no metadata at all", {}},
        {"platform-only", "only a platform", {{"platform", std::string("gpt")}}},
        {"equal-1", "same time first", {{"timestamp", 100.0}, {"title", std::string("")}}},
        {"equal-2", "same time second", {{"timestamp", 100.0}}},
    });
  }
  const auto recents = db().get_recents(10);
  ASSERT_EQ(recents.size(), 4u);
  // Equal timestamps (100, then the defaulted 0s) keep the store's most-recent-first order.
  std::vector<std::string> order;
  for (const auto& r : recents) order.push_back(r.content);
  EXPECT_EQ(order, (std::vector<std::string>{"same time second", "same time first",
                                             "only a platform", "no metadata at all"}));
  EXPECT_EQ(recents[1].title, "");  // present, though empty: taken as it is
  EXPECT_EQ(recents[2].platform, "gpt");
  EXPECT_EQ(recents[2].title, "gpt");
  const auto& bare = recents[3];
  EXPECT_EQ(bare.platform, "unknown");
  EXPECT_EQ(bare.title, "unknown");
  EXPECT_EQ(bare.timestamp, 0);
  EXPECT_EQ(bare.url, "");
  EXPECT_EQ(bare.summary, "");

  const auto found = db().search("no metadata at all", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "unknown");
  ASSERT_TRUE(found[0].distance.has_value());
  EXPECT_NEAR(*found[0].distance, 0.0, 1e-4);
}

TEST_F(MemoryDBTest, RecentsLimits) {
  for (int i = 0; i < 5; ++i) {
    db().add_chat("p", "note " + std::to_string(i), std::nullopt, std::nullopt, std::nullopt);
  }
  const auto two = db().get_recents(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].content, "note 4");
  EXPECT_EQ(two[1].content, "note 3");
  EXPECT_GE(two[0].timestamp, two[1].timestamp);
  EXPECT_EQ(db().get_recents().size(), 5u);
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-3}, min}) {
    EXPECT_TRUE(db().get_recents(limit).empty()) << limit;
  }
  for (std::int64_t limit : {max, max / 2 + 1, std::int64_t{1} << 40}) {
    EXPECT_EQ(db().get_recents(limit).size(), 5u) << limit;
  }
}

TEST_F(MemoryDBTest, DatedCopiesNeverRollBackANewerOne) {
  const std::string url = "https://chat.example/c/1";
  const auto store = [&](const char* content, std::optional<double> when) {
    return db().store_chat("p", content, std::nullopt, url, std::nullopt, when);
  };
  const StoredChat first = store("v2", 1700000000);
  EXPECT_EQ(first.outcome, StoreOutcome::ADDED);
  take_console();
  const StoredChat older = store("v1", 1600000000);
  EXPECT_EQ(older.outcome, StoreOutcome::KEPT);
  EXPECT_EQ(older.id, first.id);
  EXPECT_EQ(take_console(), "DEBUG: Keeping the newer stored copy of " + url + "\n");
  ASSERT_EQ(all().size(), 1u);
  EXPECT_EQ(all()[0].content, "v2");
  EXPECT_EQ(all()[0].timestamp, 1700000000);

  EXPECT_EQ(store("v3", 1700000000).outcome, StoreOutcome::UPDATED);  // as old: not older
  EXPECT_EQ(all()[0].content, "v3");
  const StoredChat captured = store("v4", std::nullopt);  // a capture is dated now
  EXPECT_EQ(captured.outcome, StoreOutcome::UPDATED);
  EXPECT_GT(all()[0].timestamp, 1700000000);
  EXPECT_EQ(store("v5", 1700000000).outcome, StoreOutcome::KEPT);
  EXPECT_EQ(all()[0].content, "v4");
}

TEST_F(MemoryDBTest, AForgottenUrlComesBackOnlyWithALaterCopy) {
  const double now = static_cast<double>(std::time(nullptr));
  const auto store = [&](const std::string& url, const char* content, std::optional<double> when) {
    return db().store_chat("p", content, std::nullopt, url, std::nullopt, when).outcome;
  };
  db().forget_url("https://chat.example/c/old-import");
  db().forget_url("https://chat.example/c/captured");
  db().forget_url("https://chat.example/c/continued");
  db_.reset();  // the record of a deletion lasts across restarts
  take_console();
  EXPECT_EQ(store("https://chat.example/c/old-import", "again", 1700000000), StoreOutcome::FORGOTTEN);
  EXPECT_EQ(take_console(),
            "DEBUG: Using DB Path: " + per_user_store(home_.path()).string() +
                "\nDEBUG: Not storing https://chat.example/c/old-import, deleted after this copy\n");
  EXPECT_EQ(store("https://chat.example/c/captured", "new turn", std::nullopt), StoreOutcome::ADDED);
  EXPECT_EQ(store("https://chat.example/c/continued", "later", now + 3600), StoreOutcome::ADDED);
  // Stored again, the URL follows the ordinary rule: an old copy is kept out by the newer one.
  EXPECT_EQ(store("https://chat.example/c/continued", "old", 1700000000), StoreOutcome::KEPT);
  std::set<std::string> contents;
  for (const ChatResult& result : all()) contents.insert(result.content);
  EXPECT_EQ(contents, (std::set<std::string>{"new turn", "later"}));
}

// The SHA-256 digests of three URLs, from Python's hashlib, in their byte order.
constexpr char DIGEST_3[] = "18b6c955d56ccf0e70d40aa3cf6d1cea2a62bc6e1aa0a0d5b43183eee958b3b3";
constexpr char DIGEST_1[] = "d817b80f9a5befb9163eb63dc83dccd5e2eb8e04e72ca739d41f01bdcbad2e0f";
constexpr char DIGEST_2[] = "ef4425a1e41a6d2d554dda33c0c90f535cc3ea20130f57e962584ec2b5ffba25";

std::vector<std::string> digests_of(const std::vector<ChatDeletion>& deletions) {
  std::vector<std::string> digests;
  for (const ChatDeletion& deletion : deletions) digests.push_back(deletion.digest);
  return digests;
}

TEST_F(MemoryDBTest, DeletionsAreListedByTheirDigestsPageByPage) {
  for (const char* url : {"https://a.example/1", "https://a.example/2", "https://a.example/3"}) {
    db().forget_url(url);
  }
  EXPECT_EQ(url_digest("https://a.example/1"), DIGEST_1);
  EXPECT_EQ(digests_of(db().list_deletions(std::nullopt, 2)), (std::vector<std::string>{DIGEST_3, DIGEST_1}));
  EXPECT_EQ(digests_of(db().list_deletions(DIGEST_1, 2)), std::vector<std::string>{DIGEST_2});
  EXPECT_EQ(digests_of(db().list_deletions(DIGEST_2, 2)), std::vector<std::string>{});
  EXPECT_TRUE(db().list_deletions(std::nullopt, 0).empty());
  EXPECT_THROW(db().list_deletions("D817", 2), std::invalid_argument);
}

TEST_F(MemoryDBTest, RestoredDeletionsDeleteOlderCopiesAndKeepOldOnesOut) {
  const auto store = [&](const std::string& url, std::optional<double> when) {
    return db().store_chat("p", "text of " + url, std::nullopt, url, std::nullopt, when).outcome;
  };
  ASSERT_EQ(store("https://a.example/1", 1700000000), StoreOutcome::ADDED);
  ASSERT_EQ(store("https://a.example/3", 1800000000), StoreOutcome::ADDED);
  ASSERT_EQ(store("https://a.example/4", 1700000000), StoreOutcome::ADDED);
  // Nothing changes when one of them is malformed.
  EXPECT_THROW(db().restore_deletions({{DIGEST_1, 1750000000}, {"xyz", 1}}), std::invalid_argument);
  EXPECT_THROW(db().restore_deletions({{DIGEST_1, std::nan("")}}), std::invalid_argument);
  EXPECT_EQ(all().size(), 3u);
  EXPECT_TRUE(db().list_deletions(std::nullopt, 10).empty());

  // The copy of /1 is older than its deletion, that of /3 newer.
  EXPECT_EQ(db().restore_deletions({{DIGEST_1, 1750000000}, {DIGEST_2, 1600000000},
                                    {DIGEST_3, 1750000000}, {DIGEST_2, 1500000000}}),
            1u);
  std::set<std::string> urls;
  for (const ChatResult& chat : all()) urls.insert(chat.url);
  EXPECT_EQ(urls, (std::set<std::string>{"https://a.example/3", "https://a.example/4"}));
  EXPECT_EQ(digests_of(db().list_deletions(std::nullopt, 10)),
            (std::vector<std::string>{DIGEST_3, DIGEST_1, DIGEST_2}));
  EXPECT_EQ(store("https://a.example/1", 1740000000), StoreOutcome::FORGOTTEN);
  // The later of the two times of /2 holds.
  EXPECT_EQ(store("https://a.example/2", 1550000000), StoreOutcome::FORGOTTEN);
  EXPECT_EQ(store("https://a.example/2", 1650000000), StoreOutcome::ADDED);
  EXPECT_EQ(db().restore_deletions({}), 0u);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(MemoryDBTest, TheForgottenUrlFileOfEarlierVersionsMovesIntoTheStoreOnce) {
  namespace fs = std::filesystem;
  const fs::path store = per_user_store(home_.path());
  const fs::path old_file = store / "forgotten_urls.sqlite3";
  const fs::path copy = home_.path() / "copy.sqlite3";
  fs::create_directories(store);
  {
    // As earlier versions wrote it.
    vectorstore::SqliteDatabase old(old_file);
    old.execute(
        "CREATE TABLE forgotten_urls(url TEXT PRIMARY KEY, forgotten_at REAL NOT NULL) WITHOUT ROWID;"
        "INSERT INTO forgotten_urls VALUES('https://chat.example/c/zq90', 1700000000),"
        " ('https://chat.example/c/zq91', 1750000000)");
  }
  fs::copy_file(old_file, copy);
  db();
  for (const char* name : {"forgotten_urls.sqlite3", "forgotten_urls.sqlite3-wal",
                           "forgotten_urls.sqlite3-shm"}) {
    EXPECT_FALSE(fs::exists(store / name)) << name;
  }
  // Killed after moving the rows and before deleting the file, it finds the file again.
  db_.reset();
  fs::copy_file(copy, old_file);
  db();
  EXPECT_FALSE(fs::exists(old_file));

  const auto store_copy = [&](const std::string& url, double when) {
    return db().store_chat("p", "text", std::nullopt, url, std::nullopt, when).outcome;
  };
  EXPECT_EQ(store_copy("https://chat.example/c/zq90", 1690000000), StoreOutcome::FORGOTTEN);
  EXPECT_EQ(store_copy("https://chat.example/c/zq91", 1740000000), StoreOutcome::FORGOTTEN);
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = file_bytes(entry.path());
    EXPECT_EQ(bytes.find("zq90"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("zq91"), std::string::npos) << entry.path();
  }
  // Each URL kept its own time of deletion.
  EXPECT_EQ(store_copy("https://chat.example/c/zq90", 1710000000), StoreOutcome::ADDED);
  EXPECT_EQ(store_copy("https://chat.example/c/zq91", 1740000001), StoreOutcome::FORGOTTEN);
}

TEST_F(MemoryDBTest, RecentsFollowTheConversationsDatesNotTheWritingOrder) {
  db().add_chat("p", "captured yesterday", std::nullopt, std::string("https://chat.example/c/y"),
                std::nullopt);
  for (int i = 0; i < 40; ++i) {
    db().store_chat("p", "imported " + std::to_string(i), std::nullopt,
                    "https://chat.example/c/" + std::to_string(i), std::nullopt, 1600000000 + i % 20);
  }
  const auto three = db().get_recents(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].content, "captured yesterday");
  // Equal dates: the later added first.
  EXPECT_EQ(three[1].content, "imported 39");
  EXPECT_EQ(three[2].content, "imported 19");
  EXPECT_EQ(three[2].timestamp, 1600000019);
}

TEST_F(MemoryDBTest, SearchRanksByMeaning) {
  db().add_chat("p", "A recipe for sourdough bread with a long cold fermentation.", std::nullopt,
                std::nullopt, std::nullopt);
  db().add_chat("p", "Debugging a segmentation fault in a C++ program with gdb.", std::nullopt,
                std::nullopt, std::nullopt);
  db().add_chat("p", "Planning a hiking trip in the Alps in September.", std::nullopt,
                std::nullopt, std::nullopt);
  const auto results = db().search("how do I bake bread at home", 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].content.find("sourdough"), std::string::npos);
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_LE(*results[i - 1].distance, *results[i].distance);
  }
  EXPECT_TRUE(db().search("bread", 0).empty());
  EXPECT_TRUE(db().search("bread", -4).empty());
  EXPECT_EQ(db().search("bread", std::numeric_limits<std::int64_t>::max()).size(), 3u);
}

TEST_F(MemoryDBTest, UpdateByUrlReplacesEveryWindowOfTheConversation) {
  const std::string url = "https://chat.example/long";
  db().add_chat("p", testing::SMALL_TALK + testing::SMALL_TALK, std::nullopt, std::nullopt,
                std::nullopt);
  db().add_chat("p", testing::conversation(testing::FIG_TREE, true), std::nullopt, url,
                std::nullopt);
  auto found = db().search(testing::FIG_TREE.query, 2);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].url, url);
  const double fig_distance = *found[0].distance;

  // The same URL with another subject at the end: the fig is no longer in it anywhere.
  db().add_chat("p", testing::conversation(testing::CAR_BATTERY, true), std::nullopt, url,
                std::nullopt);
  found = db().search(testing::CAR_BATTERY.query, 2);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].url, url);
  found = db().search(testing::FIG_TREE.query, 2);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& result : found) EXPECT_GT(*result.distance, fig_distance + 0.1);
}

TEST_F(MemoryDBTest, MigrateIndexesAndPacksAnOlderStoreWithProgressLines) {
  constexpr int CONVERSATIONS = MIGRATION_REPORT_RECORDS + 1;
  for (int i = 0; i < CONVERSATIONS; ++i) {
    db().add_chat("p", "note " + std::to_string(i), std::nullopt, std::nullopt, std::nullopt);
  }
  const auto database = db().db_path() / "store.sqlite3";
  db_.reset();
  // The store as the formats before the keyword index and before the codes left it. Indexing a
  // conversation's words embeds its title, which writes its codes too.
  const struct {
    const char* older;
    const char* lines;
  } cases[] = {
      {"DROP TABLE keyword_records; DROP TABLE window_codes; PRAGMA user_version = 3",
       "Indexing stored conversations for words: 100 of 101 done\n"
       "Indexing stored conversations for words: 101 of 101 done\n"},
      {"DROP TABLE window_codes; PRAGMA user_version = 4",
       "Packing stored conversations for search: 100 of 101 done\n"
       "Packing stored conversations for search: 101 of 101 done\n"},
  };
  for (const auto& [older, lines] : cases) {
    SCOPED_TRACE(older);
    vectorstore::SqliteDatabase(database).execute(older);
    db();
    take_console();
    db().migrate(console_, {});
    EXPECT_EQ(take_console(), lines);
    db_.reset();
    vectorstore::SqliteDatabase reopened(database);
    for (const char* count : {"SELECT COUNT(*) FROM keyword_records",
                              "SELECT COUNT(*) FROM window_codes"}) {
      auto rows = reopened.statement(count);
      ASSERT_TRUE(rows.step());
      EXPECT_EQ(rows.column_int64(0), CONVERSATIONS) << count;
    }
  }
}

TEST_F(MemoryDBTest, ConcurrentIngestsOfOneNewUrlMakeOneRecord) {
  db();
  constexpr int THREADS = 8;
  std::vector<std::string> ids(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = db().add_chat("p", "racing " + std::to_string(i), std::nullopt,
                             "https://chat.example/race", std::nullopt);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(all().size(), 1u);
}

}  // namespace
}  // namespace ostrivane
