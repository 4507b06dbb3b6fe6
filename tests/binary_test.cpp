// The real ostrivane binary started as a child process with a temporary HOME and working
// directory, called over HTTP on 127.0.0.1:8000. These tests hold the port8000 resource lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service_dirs.h"
#include "support/service_process.h"

namespace ostrivane {
namespace {

using nlohmann::json;
using testing::per_user_store;
using testing::ServiceProcess;
using testing::TempDir;

constexpr int PORT = testing::SERVICE_PORT;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool port_answers() {
  httplib::Client client("127.0.0.1", PORT);
  client.set_connection_timeout(1, 0);
  return static_cast<bool>(client.Get("/"));
}

httplib::Client client(const std::string& host = "127.0.0.1") {
  httplib::Client client(host, PORT);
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

class BinaryTest : public ::testing::Test {
 protected:
  BinaryTest() { std::filesystem::create_directory(work()); }
  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path work() const { return dir_.path() / "work"; }
  ServiceProcess::Options options() const { return {OSTRIVANE_BINARY, home(), work(), {}}; }

  TempDir dir_;
};

TEST_F(BinaryTest, ServesOnEveryIpv4InterfaceAndStopsOnSigterm) {
  ServiceProcess service(options());
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  const auto store = per_user_store(home());
  EXPECT_EQ(first_line(service.out()), "DEBUG: Using DB Path: " + store.string());
  EXPECT_TRUE(std::filesystem::is_directory(store));
  for (const std::string host : {"127.0.0.1", "127.0.0.2"}) {
    const auto result = client(host).Get("/", {{"Origin", "https://page.example"}});
    ASSERT_TRUE(result) << host;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"status":"running","service":"Ostrivane"})");
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Credentials"));
  }
  service.send(SIGTERM);
  EXPECT_EQ(service.wait_for_exit(), 0);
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
  EXPECT_FALSE(port_answers());
}

TEST_F(BinaryTest, TakenPortEndsStartUp) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const int yes = 1;  // connections of earlier tests may linger in TIME_WAIT
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(sock, 1), 0);
  ServiceProcess service(options());
  EXPECT_NE(service.wait_for_exit(), 0);
  EXPECT_NE(service.err().find("8000"), std::string::npos) << service.err();
  close(sock);
}

TEST_F(BinaryTest, ConversationsAreStoredSearchedAndKept) {
  const std::vector<std::string> topics = {
      "How long should sourdough bread ferment before baking?",
      "Debugging a segmentation fault in C++ with gdb and AddressSanitizer.",
      "Planning a hiking trip through the Alps in September.",
      "Teaching a young puppy to sit and stay.",
      "Choosing a tax regime as a freelancer."};
  std::set<std::string> ids;
  {
    ServiceProcess service(options());
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    std::string bread_id;
    for (std::size_t i = 0; i < topics.size(); ++i) {
      const auto answer = post("/ingest", {{"platform", "gpt"},
                                           {"content", topics[i]},
                                           {"url", "https://chat.example/" + std::to_string(i)}});
      EXPECT_EQ(answer["status"], "stored");
      ids.insert(answer["id"].get<std::string>());
    }
    // Posting the first URL again updates it in place and makes it the newest.
    const auto updated = post("/ingest", {{"platform", "claude"},
                                          {"content", topics[0] + " Rye or wheat?"},
                                          {"url", "https://chat.example/0"}});
    EXPECT_TRUE(ids.count(updated["id"].get<std::string>()));
    EXPECT_EQ(ids.size(), topics.size());

    const auto found = post("/search", {{"query", "baking bread at home"}, {"limit", 3}});
    ASSERT_EQ(found["results"].size(), 3u);
    EXPECT_EQ(found["results"][0]["content"], topics[0] + " Rye or wheat?");
    EXPECT_EQ(found["results"][0]["platform"], "claude");

    const auto newest = recents(2);  // more than twice the limit are stored
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0]["content"], topics[0] + " Rye or wheat?");
    EXPECT_EQ(newest[1]["content"], topics[4]);
    EXPECT_GE(newest[0]["timestamp"].get<double>(), newest[1]["timestamp"].get<double>());

    const auto suggested = post("/suggest", {{"text", "my dog will not sit"}});
    ASSERT_FALSE(suggested["results"].empty());
    EXPECT_EQ(suggested["results"][0]["content"], topics[3]);

    // Sixteen clients ingesting one new URL at once make one conversation.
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
    ids.insert(*distinct.begin());
    EXPECT_EQ(recents(100).size(), ids.size());

    service.send(SIGTERM);
    EXPECT_EQ(service.wait_for_exit(), 0);
  }
  {
    ServiceProcess service(options());
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    EXPECT_EQ(recents(100).size(), ids.size());
    const auto answer = post("/ingest", {{"platform", "p"}, {"content", "written just before a crash"}});
    EXPECT_EQ(answer["status"], "stored");
    ids.insert(answer["id"].get<std::string>());
    service.send(SIGKILL);
    EXPECT_EQ(service.wait_for_exit(), -1);
  }
  {
    ServiceProcess service(options());
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    const auto all = recents(100);
    EXPECT_EQ(all.size(), ids.size());
    EXPECT_EQ(all[0]["content"], "written just before a crash");
    service.send(SIGTERM);
    EXPECT_EQ(service.wait_for_exit(), 0);
  }
}

}  // namespace
}  // namespace ostrivane
