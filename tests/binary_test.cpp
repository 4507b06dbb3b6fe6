// The real ostrivane binary started as a child process with a temporary HOME and working
// directory, called over HTTP on 127.0.0.1:8000 of a network namespace of the test's own
// (ctest runs it through tests/support/isolated).
#include <arpa/inet.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/first_value.h"
#include "support/model.h"
#include "support/service_dirs.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/zeroed_page.h"

namespace ostrivane {
namespace {

using nlohmann::json;
using testing::per_user_store;
using testing::service_answers;
using testing::ServiceProcess;
using testing::SERVICE_PORT;
using testing::TempDir;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

httplib::Client client(const std::string& host = "127.0.0.1") {
  httplib::Client client(host, SERVICE_PORT);
  client.set_read_timeout(60, 0);
  return client;
}

json post(const std::string& path, const json& body) {
  const auto result = client().Post(path.c_str(), body.dump(), "application/json");
  EXPECT_TRUE(result);
  if (!result) return nullptr;
  EXPECT_EQ(result->status, 200) << result->body;
  return json::parse(result->body);
}

json recents(int limit) {
  const auto result = client().Get(("/recents?limit=" + std::to_string(limit)).c_str());
  EXPECT_TRUE(result);
  return result ? json::parse(result->body)["results"] : json::array();
}

using testing::run_sql;

class BinaryTest : public ::testing::Test {
 protected:
  BinaryTest() { std::filesystem::create_directory(work()); }
  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path work() const { return dir_.path() / "work"; }
  ServiceProcess::Options options() const { return {OSTRIVANE_BINARY, home(), work(), {}, {}}; }

  // Options that start `binary` through `command` (such as "unshare -n"), by a script in home().
  ServiceProcess::Options options_through(const std::string& command,
                                          const std::filesystem::path& binary = OSTRIVANE_BINARY) const {
    const auto script = home() / "through";
    std::ofstream(script) << "#!/bin/sh\nexec " << command << " '" << binary.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    auto opts = options();
    opts.binary = script;
    return opts;
  }

  // Runs the service on a fresh store in home(), stores one conversation and stops it.
  void make_store() const {
    std::filesystem::remove_all(per_user_store(home()));
    ServiceProcess maker(options());
    ASSERT_TRUE(maker.wait_until_serving()) << maker.err();
    EXPECT_EQ(post("/ingest", {{"platform", "p"}, {"content", "kept"}, {"url", "https://kept"}})["status"],
              "stored");
    maker.send(SIGTERM);
    ASSERT_EQ(maker.wait_for_exit(), 0);
  }

  TempDir dir_;
};

TEST_F(BinaryTest, OldStoreMigratesAfterListeningAndResumesAfterSigkill) {
  constexpr int COUNT = 150;
  {
    ServiceProcess service(options());
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    for (int i = 0; i < COUNT; ++i) {
      post("/ingest", {{"platform", "p"},
                       {"content", "Note " + std::to_string(i) + " about the weather and tea."}});
    }
    service.send(SIGTERM);
    ASSERT_EQ(service.wait_for_exit(), 0);
  }
  // The layout before windows: one embedding (the first window) per record, no `windowed`
  // column, no keyword index, format version 0.
  const auto database = per_user_store(home()) / "store.sqlite3";
  run_sql(database,
          "UPDATE records SET embedding = substr(embedding, 1, 1536);"
          "ALTER TABLE records DROP COLUMN windowed; DROP TABLE keyword_records;"
          "PRAGMA user_version = 0;");

  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  {
    ServiceProcess service(options());
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    // Answering while the records are embedded again.
    EXPECT_EQ(post("/search", {{"query", "weather"}, {"limit", 3}})["results"].size(), 3u);
    ASSERT_TRUE(wait_for([&] {
      return service.err().find("Embedding stored conversations as windows: 100 of 150 done") !=
             std::string::npos;
    })) << service.err();
    service.send(SIGKILL);
    EXPECT_EQ(service.wait_for_exit(), -1);
    // The words of every conversation were indexed first.
    EXPECT_LT(service.err().find("Indexing stored conversations for words: 150 of 150 done"),
              service.err().find("Embedding stored conversations as windows: 100 of 150 done"));
  }
  EXPECT_EQ(run_sql(database, "PRAGMA user_version"), "6");
  EXPECT_EQ(run_sql(database, "SELECT COUNT(*) FROM keyword_records"), "150");
  const int left = std::stoi(run_sql(database, "SELECT COUNT(*) FROM records WHERE windowed = 0"));
  EXPECT_LE(left, 50);
  EXPECT_GT(left, 0) << "the kill came after the last record; nothing was left to resume";
  // Every record holds whole windows of 384 floats.
  EXPECT_EQ(run_sql(database, "SELECT COUNT(*) FROM records WHERE length(embedding) % 1536 != 0"),
            "0");
  {
    ServiceProcess service(options());
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    EXPECT_TRUE(wait_for([&] {
      return run_sql(database, "SELECT COUNT(*) FROM records WHERE windowed = 0") == "0";
    }));
    EXPECT_EQ(recents(1000).size(), static_cast<std::size_t>(COUNT));
  }
}

TEST_F(BinaryTest, ADeleteForgetsItsUrlInTheSameDurableStep) {
  const json conversation = {{"platform", "p"},
                             {"content", "secret words zq96"},
                             {"url", "https://chat.example/c/zq95"},
                             {"timestamp", 1700000000}};
  {
    ServiceProcess service(options());
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    const std::string id = post("/ingest", conversation)["id"];
    const auto deleted = client().Delete(("/chats/" + id).c_str());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    service.send(SIGKILL);
    EXPECT_EQ(service.wait_for_exit(), -1);
  }
  // Neither the text nor the URL is left in any file of the store, the log included.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(per_user_store(home()))) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.find("zq95"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("zq96"), std::string::npos) << entry.path();
  }
  ServiceProcess service(options());
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  EXPECT_EQ(post("/ingest", conversation)["status"], "skipped");
  EXPECT_EQ(recents(10).size(), 0u);
}

TEST_F(BinaryTest, ServesOnLoopbackAndStopsOnSigterm) {
  ServiceProcess service(options());
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  const auto store = per_user_store(home());
  EXPECT_EQ(first_line(service.out()), "DEBUG: Using DB Path: " + store.string());
  EXPECT_TRUE(std::filesystem::is_directory(store));
  for (const std::string host : {"127.0.0.1", "::1"}) {
    const auto result = client(host).Get("/", {{"Origin", "https://claude.ai"}});
    ASSERT_TRUE(result) << host;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"status":"running","service":"Ostrivane"})");
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "https://claude.ai");
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Credentials"));
  }
  EXPECT_FALSE(client("127.0.0.2").Get("/")) << "listening beyond 127.0.0.1";
  service.send(SIGTERM);
  EXPECT_EQ(service.wait_for_exit(), 0);
}

// The line after "listening on" names the page where a browser of this machine reaches it, and
// is left out where it cannot.
TEST_F(BinaryTest, StartUpNamesThePage) {
  struct Case {
    std::vector<std::string> args;
    std::string after_listening;
  };
  const std::vector<Case> cases = {
      {{}, "Open http://localhost:8000/app"},
      {{"--port", "8001", "--listen", "::"}, "Open http://localhost:8001/app"},
      {{"--listen", "0.0.0.0"}, "Open http://localhost:8000/app"},
      {{"--listen", "127.0.0.2"}, ""},
  };
  for (const auto& c : cases) {
    auto opts = options();
    opts.args = c.args;
    ServiceProcess service(opts);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (service.running() && service.err().find(" listening on ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    service.send(SIGTERM);
    ASSERT_EQ(service.wait_for_exit(), 0) << service.err();
    const std::string err = service.err();
    const auto listening = err.find(" listening on ");
    ASSERT_NE(listening, std::string::npos) << err;
    const auto next = err.find('\n', listening) + 1;
    const std::string line = err.substr(next, err.find('\n', next) - next);
    if (c.after_listening.empty()) {
      EXPECT_EQ(line.rfind("Open ", 0), std::string::npos) << err;
    } else {
      EXPECT_EQ(line, c.after_listening) << err;
    }
  }
}

TEST_F(BinaryTest, ReplIdChoosesTheStoreDirectory) {
  struct Case {
    std::optional<std::string> repl_id;
    std::filesystem::path store;
  };
  const std::vector<Case> cases = {
      {"my-repl", work() / "chroma_db"},
      {"", per_user_store(home())},
  };
  for (const auto& c : cases) {
    auto opts = options();
    opts.repl_id = c.repl_id;
    ServiceProcess service(opts);
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    EXPECT_EQ(first_line(service.out()), "DEBUG: Using DB Path: " + c.store.string());
    EXPECT_TRUE(std::filesystem::is_directory(c.store));
    service.send(SIGINT);
    EXPECT_EQ(service.wait_for_exit(), 0);
    std::filesystem::remove_all(c.store);
  }
}

TEST_F(BinaryTest, CopyWithoutModelStartsDegraded) {
  const auto bin = home() / "elsewhere" / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(OSTRIVANE_BINARY, bin / "ostrivane");
  auto opts = options();
  opts.binary = bin / "ostrivane";
  ServiceProcess service(opts);
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  const std::string out = service.out();
  EXPECT_EQ(first_line(out).rfind("CRITICAL ERROR: Failed to import backend modules: ", 0), 0u)
      << out;
  EXPECT_EQ(out.find("DEBUG: Using DB Path: "), std::string::npos);

  EXPECT_EQ(client().Get("/")->body, R"({"status":"running","service":"Ostrivane"})");
  EXPECT_EQ(client().Post("/search", R"({"query":"q"})", "application/json")->status, 500);
  EXPECT_EQ(client().Get("/recents")->status, 500);
  EXPECT_EQ(client().Post("/ingest", R"({"platform":"p","content":"c"})", "application/json")->status,
            500);
  const auto suggest = client().Post("/suggest", R"({"text":"abcd"})", "application/json");
  EXPECT_EQ(suggest->status, 200);
  EXPECT_EQ(suggest->body, R"({"results":[]})");
  EXPECT_FALSE(std::filesystem::exists(per_user_store(home())));
  service.send(SIGTERM);
  EXPECT_EQ(service.wait_for_exit(), 0);
}

TEST_F(BinaryTest, UnopenableStoreEndsStartUpBeforeListening) {
  // The per-user folder is a regular file: nothing needs creating, and the store cannot be
  // created beneath it.
  const auto folder = per_user_store(home()).parent_path();
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "in the way";
  ServiceProcess service(options());
  EXPECT_NE(service.wait_for_exit(), 0);
  EXPECT_EQ(first_line(service.out()), "DEBUG: Using DB Path: " + (folder / "chroma_db").string());
  EXPECT_FALSE(service.err().empty());
  EXPECT_FALSE(service_answers());
}

// A socket of this process listening on 127.0.0.1:SERVICE_PORT, not inherited by its children;
// -1 when the port cannot be taken.
int listen_on_service_port() {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  const int yes = 1;  // connections of earlier tests may linger in TIME_WAIT
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(SERVICE_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(sock, 16) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

TEST_F(BinaryTest, TakenPortEndsStartUp) {
  const int sock = listen_on_service_port();
  ASSERT_GE(sock, 0);
  ServiceProcess service(options());
  EXPECT_NE(service.wait_for_exit(), 0);
  EXPECT_NE(service.err().find("8000"), std::string::npos) << service.err();
  close(sock);
}

// Another process listening on the port and answering as the service does is never taken for
// the child, which cannot listen and ends: the harness sends it nothing.
TEST_F(BinaryTest, AnotherListenerOnThePortIsNeverTakenForTheService) {
  const int sock = listen_on_service_port();
  ASSERT_GE(sock, 0);
  std::atomic<bool> done = false;
  std::atomic<int> requests = 0;
  std::thread stranger([&] {
    while (!done) {
      pollfd waiting{sock, POLLIN, 0};
      if (poll(&waiting, 1, 50) != 1) continue;
      const int connection = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++requests;
      char buffer[4096];
      [[maybe_unused]] const ssize_t got = read(connection, buffer, sizeof buffer);
      constexpr std::string_view ANSWER =
          "HTTP/1.1 200 OK\r\nContent-Length: 43\r\nConnection: close\r\n\r\n"
          R"({"status":"running","service":"Ostrivane"})";
      [[maybe_unused]] const ssize_t sent = write(connection, ANSWER.data(), ANSWER.size());
      close(connection);
    }
  });
  ServiceProcess service(options());
  EXPECT_FALSE(service.wait_until_serving());
  EXPECT_NE(service.wait_for_exit(), 0);
  EXPECT_NE(service.err().find("8000"), std::string::npos) << service.err();
  EXPECT_EQ(requests, 0);
  done = true;
  stranger.join();
  close(sock);
}

const std::vector<std::string> TOPICS = {
    "How long should sourdough bread ferment before baking?",
    "Debugging a segmentation fault in C++ with gdb and AddressSanitizer.",
    "Planning a hiking trip through the Alps in September.",
    "Teaching a young puppy to sit and stay.",
    "Choosing a tax regime as a freelancer."};

// A running service holding TOPICS, ingested in order, TOPICS[i] with URL
// https://chat.example/<i>.
class StoredTopicsTest : public BinaryTest {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ServiceProcess>(options());
    ASSERT_TRUE(service_->wait_until_serving()) << service_->err();
    for (std::size_t i = 0; i < TOPICS.size(); ++i) {
      const auto answer = post("/ingest", {{"platform", "gpt"},
                                           {"content", TOPICS[i]},
                                           {"url", "https://chat.example/" + std::to_string(i)}});
      ASSERT_EQ(answer["status"], "stored") << answer;
      ids_.push_back(answer["id"].get<std::string>());
    }
  }

  // Stops the service with SIGTERM, checks it ended well and starts it again.
  void restart() {
    service_->send(SIGTERM);
    EXPECT_EQ(service_->wait_for_exit(), 0);
    service_ = std::make_unique<ServiceProcess>(options());
    ASSERT_TRUE(service_->wait_until_serving()) << service_->err();
  }

  std::unique_ptr<ServiceProcess> service_;
  std::vector<std::string> ids_;
};

TEST_F(StoredTopicsTest, EachConversationGetsItsOwnId) {
  const std::set<std::string> distinct(ids_.begin(), ids_.end());
  EXPECT_EQ(distinct.size(), TOPICS.size());
  for (const auto& id : ids_) EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(recents(100).size(), TOPICS.size());
}

TEST_F(StoredTopicsTest, SameUrlUpdatesInPlaceAndBecomesNewest) {
  const auto updated = post("/ingest", {{"platform", "claude"},
                                        {"content", TOPICS[0] + " Rye or wheat?"},
                                        {"url", "https://chat.example/0"}});
  EXPECT_EQ(updated["id"], ids_[0]);
  const auto all = recents(100);
  ASSERT_EQ(all.size(), TOPICS.size());
  EXPECT_EQ(all[0]["content"], TOPICS[0] + " Rye or wheat?");
  EXPECT_EQ(all[0]["platform"], "claude");
}

TEST_F(StoredTopicsTest, SearchRanksByMeaning) {
  const auto found = post("/search", {{"query", "baking bread at home"}, {"limit", 3}});
  ASSERT_EQ(found["results"].size(), 3u);
  EXPECT_EQ(found["results"][0]["content"], TOPICS[0]);
  EXPECT_EQ(found["results"][0]["platform"], "gpt");
}

TEST_F(StoredTopicsTest, RecentsAreNewestFirst) {
  const auto newest = recents(2);  // more than twice the limit are stored
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["content"], TOPICS[4]);
  EXPECT_EQ(newest[1]["content"], TOPICS[3]);
  EXPECT_GE(newest[0]["timestamp"].get<double>(), newest[1]["timestamp"].get<double>());
}

TEST_F(StoredTopicsTest, SuggestFindsTheRelatedConversation) {
  const auto suggested = post("/suggest", {{"text", "my dog will not sit"}});
  ASSERT_FALSE(suggested["results"].empty());
  EXPECT_EQ(suggested["results"][0]["content"], TOPICS[3]);
}

TEST_F(StoredTopicsTest, ConcurrentIngestsOfOneNewUrlMakeOneConversation) {
  std::vector<std::string> race_ids(16);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < race_ids.size(); ++i) {
    clients.emplace_back([&race_ids, i] {
      const auto result = client().Post(
          "/ingest",
          json{{"platform", "p"}, {"content", "race " + std::to_string(i)}, {"url", "https://race"}}
              .dump(),
          "application/json");
      if (result && result->status == 200) race_ids[i] = json::parse(result->body).value("id", "");
    });
  }
  for (auto& thread : clients) thread.join();
  const std::set<std::string> distinct(race_ids.begin(), race_ids.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ(distinct.begin()->size(), 36u);
  EXPECT_EQ(recents(100).size(), TOPICS.size() + 1);
}

TEST_F(StoredTopicsTest, ConversationsOutliveARestart) {
  restart();
  const auto all = recents(100);
  ASSERT_EQ(all.size(), TOPICS.size());
  for (std::size_t i = 0; i < TOPICS.size(); ++i) {
    EXPECT_EQ(all[i]["content"], TOPICS[TOPICS.size() - 1 - i]);
  }
}

TEST_F(StoredTopicsTest, AnAcknowledgedIngestOutlivesSigkill) {
  const auto answer = post("/ingest", {{"platform", "p"}, {"content", "written just before a crash"}});
  EXPECT_EQ(answer["status"], "stored");
  service_->send(SIGKILL);
  EXPECT_EQ(service_->wait_for_exit(), -1);
  service_ = std::make_unique<ServiceProcess>(options());
  ASSERT_TRUE(service_->wait_until_serving()) << service_->err();
  const auto all = recents(100);
  EXPECT_EQ(all.size(), TOPICS.size() + 1);
  EXPECT_EQ(all[0]["content"], "written just before a crash");
}

TEST_F(BinaryTest, SecondProcessOnOneStoreExitsNamingTheStoreAndTheFirst) {
  ServiceProcess first(options());
  ASSERT_TRUE(first.wait_until_serving()) << first.err();
  // In a network namespace of its own, so that port 8000 is free for it.
  ServiceProcess second(options_through("unshare -n"));
  EXPECT_NE(second.wait_for_exit(), 0);
  const std::string refusal = second.err();
  EXPECT_NE(refusal.find("the store " + per_user_store(home()).string() + " is in use by process " +
                         std::to_string(first.pid())),
            std::string::npos)
      << refusal;
  EXPECT_EQ(post("/ingest", {{"platform", "p"}, {"content", "one"}, {"url", "https://one"}})["status"],
            "stored");

  // A process killed outright leaves no lock behind.
  first.send(SIGKILL);
  ASSERT_EQ(first.wait_for_exit(), -1);
  ServiceProcess third(options());
  ASSERT_TRUE(third.wait_until_serving()) << third.err();
  EXPECT_EQ(recents(10).size(), 1u);
  third.send(SIGTERM);
  EXPECT_EQ(third.wait_for_exit(), 0);
}

// The binary and its model laid out as installed under home(), so that another user reaches them
// wherever the checkout lives (a fresh clone may sit in a folder only its owner may enter).
std::filesystem::path install_under(const std::filesystem::path& prefix) {
  const auto models = prefix / "share" / "ostrivane" / "models" / "all-MiniLM-L6-v2";
  std::filesystem::create_directories(models);
  std::filesystem::create_directories(prefix / "bin");
  for (const char* name : {"config.json", "vocab.txt", "model.safetensors"}) {
    std::filesystem::copy_file(testing::model_directory() / name, models / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  const auto binary = prefix / "bin" / "ostrivane";
  std::filesystem::copy_file(OSTRIVANE_BINARY, binary,
                             std::filesystem::copy_options::overwrite_existing);
  return binary;
}

// Whether this process may act as any user: root of the machine's user namespace, not of one that
// maps its own user alone (as tests/support/isolated makes without root).
bool may_act_as_any_user() {
  std::ifstream map("/proc/self/uid_map");
  std::string inside, outside, count;
  map >> inside >> outside >> count;
  return geteuid() == 0 && inside == "0" && outside == "0" && count == "4294967295";
}

// As root, the service runs as the user nobody, for whom root's files are what a read-only file
// is to anyone else; the case of a store left by another user needs root to make it. As root of
// a user namespace of its own, it is the user who made it, who may override the modes of their
// own files only through the namespace's capabilities, which the service is run without.
TEST_F(BinaryTest, StoreThisUserCannotWriteEndsStartUpBeforeListening) {
  const bool root = may_act_as_any_user();
  const auto installed = root ? install_under(home() / "installed") : std::filesystem::path();
  const auto store = per_user_store(home());
  const auto as_nobody = [&] {
    std::filesystem::permissions(home(), std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store.parent_path())) {
      ASSERT_EQ(chown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
  };
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"a read-only database file", false, [&] {
         if (root) as_nobody();
         std::filesystem::permissions(store / "store.sqlite3", std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::group_read |
                                                                   std::filesystem::perms::others_read);
       }},
      {"a store left by root", true, [&] {
         std::filesystem::permissions(home(), std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec,
                                      std::filesystem::perm_options::add);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    make_store();
    c.damage();
    ServiceProcess service(
        root ? options_through("setpriv --reuid=nobody --regid=nogroup --clear-groups", installed)
        : geteuid() == 0 ? options_through("setpriv --inh-caps=-all --bounding-set=-all")
                         : options());
    EXPECT_NE(service.wait_for_exit(), 0);
    EXPECT_EQ(first_line(service.out()), "DEBUG: Using DB Path: " + store.string());
    const std::string err = service.err();
    EXPECT_NE(err.find(store.string()), std::string::npos) << err;
    EXPECT_NE(err.find("cannot be written by this user"), std::string::npos) << err;
    EXPECT_FALSE(service_answers());
  }
}

// The quick check runs once the service answers; the damage it finds ends the service, and no
// write reaches the damaged file meanwhile.
TEST_F(BinaryTest, DamagedIndexStopsTheServiceBeforeAnyWrite) {
  make_store();
  const auto database = per_user_store(home()) / "store.sqlite3";
  testing::zero_root_page(database, "record_metadata_by_value");
  const auto size = std::filesystem::file_size(database);
  ServiceProcess service(options());
  EXPECT_NE(service.wait_for_exit(), 0);
  const std::string err = service.err();
  EXPECT_NE(err.find("Stopping: " + database.string() + ": the database is damaged"),
            std::string::npos)
      << err;
  EXPECT_FALSE(service_answers());
  EXPECT_EQ(std::filesystem::file_size(database), size);
  EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal") &&
               std::filesystem::file_size(database.string() + "-wal") > 0);
}

}  // namespace
}  // namespace ostrivane
