// The real binary against clients that misbehave on purpose: raw sockets that send oversized,
// dribbled, ambiguous or pipelined requests, hundreds of idle connections, bodies over the cap.
// The service listens on 127.0.0.1:8000 of a network namespace of the test's own. Times are
// only ever upper bounds with wide margins.
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/raw_connection.h"
#include "support/service_dirs.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace ostrivane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using testing::Connection;
using testing::ServiceProcess;
using testing::TempDir;

constexpr std::size_t MIB = std::size_t{1} << 20;

std::string get_request(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string post_request(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A new client's GET / answered with a fresh connection.
bool root_answers() {
  httplib::Client client("127.0.0.1", testing::SERVICE_PORT);
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(30, 0);
  const auto result = client.Get("/");
  return result && result->status == 200;
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  char chunk[65536];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sanitizer build's allocator keeps freed memory in a quarantine (256 MiB by default);
    // a small one lets resident memory show what the service itself keeps.
    const char* options = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":quarantine_size_mb=8").c_str(), 1);
    std::filesystem::create_directory(dir_.path() / "work");
    service_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{OSTRIVANE_BINARY, dir_.path(), dir_.path() / "work", {}, {}});
    ASSERT_TRUE(service_->wait_until_serving()) << service_->err();
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(HostileClientsTest, OversizedHeadersAre431AndTheirMemoryIsGivenBack) {
  const std::string many_lines = [] {
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "X-Line-" + std::to_string(i) + ": x\r\n";
    return lines;
  }();
  const std::vector<std::string> requests = {
      get_request("/", "X-Long: " + std::string(70 << 10, 'a') + "\r\n"),
      get_request("/", many_lines),
      "GET /" + std::string(70 << 10, 'p') + " HTTP/1.1\r\n\r\n",
  };
  for (const auto& request : requests) {
    Connection connection(testing::SERVICE_PORT);
    connection.send(request);
    const auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 431);
    EXPECT_EQ(answer->body, R"({"detail":"Request Header Fields Too Large"})");
    EXPECT_TRUE(connection.closed_within(seconds(30)));
  }
  // 100 lines (Host and 99 more) are within the limit.
  Connection fits(testing::SERVICE_PORT);
  fits.send(get_request("/", many_lines.substr(0, many_lines.rfind("X-Line-99"))));
  EXPECT_EQ(fits.answer()->status, 200);

  // Header lines that never end, 400 MiB in all over many connections, leave no lasting memory.
  const long before = testing::resident_kib(service_->pid());
  const std::string endless = "GET / HTTP/1.1\r\nX-Endless: " + std::string(MIB, 'z');
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&endless] {
      for (int i = 0; i < 100; ++i) {
        Connection connection(testing::SERVICE_PORT);
        connection.send(endless);
        connection.finish_sending();
        connection.closed_within(seconds(30));
      }
    });
  }
  for (auto& client : clients) client.join();
  const long after = testing::resident_kib(service_->pid());
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_TRUE(root_answers());
}

TEST_F(HostileClientsTest, DribbledHeadersAreDropped) {
  Connection connection(testing::SERVICE_PORT);
  connection.send("GET / HTTP/1.1\r\n");
  const auto start = Clock::now();
  bool open = true;
  for (int i = 0; i < 40 && open; ++i) {  // one line a second, for longer than the deadline
    std::this_thread::sleep_for(seconds(1));
    open = connection.send("X-Slow-" + std::to_string(i) + ": y\r\n");
  }
  EXPECT_TRUE(connection.closed_within(seconds(30)));
  EXPECT_LT(Clock::now() - start, seconds(35));
  EXPECT_EQ(connection.received(), "");
}

TEST_F(HostileClientsTest, IdleKeepAliveConnectionsAreClosed) {
  Connection connection(testing::SERVICE_PORT);
  connection.send(get_request("/"));
  ASSERT_EQ(connection.answer()->status, 200);
  EXPECT_TRUE(connection.closed_within(seconds(30)));
  Connection silent(testing::SERVICE_PORT);  // never sends a byte
  EXPECT_TRUE(silent.closed_within(seconds(30)));
}

TEST_F(HostileClientsTest, NewClientsAreAnsweredWhileHundredsOfConnectionsHang) {
  std::vector<std::unique_ptr<Connection>> hanging;
  for (int i = 0; i < 250; ++i) {
    hanging.push_back(std::make_unique<Connection>(testing::SERVICE_PORT));
    ASSERT_TRUE(hanging.back()->connected());
    // Some idle, some with a header begun, some with a body begun and left.
    if (i % 3 == 1) hanging.back()->send("GET / HTTP/1.1\r\nX-Slow: ");
    if (i % 3 == 2) hanging.back()->send("POST /ingest HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{");
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(root_answers());
    // Each hanging connection sends a little more now and then, never finishing.
    for (std::size_t c = 1; c < hanging.size(); c += 3) hanging[c]->send("y");
  }
  const auto searched = httplib::Client("127.0.0.1", testing::SERVICE_PORT)
                            .Post("/search", R"({"query":"anything"})", "application/json");
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->status, 200);
}

TEST_F(HostileClientsTest, BodiesOverTheCapAre413WhateverTheirFraming) {
  {  // Declared: refused before any of the body is sent.
    Connection connection(testing::SERVICE_PORT);
    connection.send("POST /ingest HTTP/1.1\r\nContent-Length: " + std::to_string(64 * MIB + 1) +
                    "\r\n\r\n");
    const auto answer = connection.answer(seconds(30));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->body, R"({"detail":"Payload Too Large"})");
    EXPECT_TRUE(connection.closed_within(seconds(30)));
  }
  {  // Chunked: refused once the chunks cross the cap.
    Connection connection(testing::SERVICE_PORT);
    connection.send("POST /ingest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(MIB, ' ') + "\r\n";
    for (int i = 0; i < 65 && connection.send(chunk); ++i) {
    }
    const auto answer = connection.answer(seconds(30));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
  }
  {  // Exactly at the cap: read whole and judged by the route (blanks are no JSON object).
    Connection connection(testing::SERVICE_PORT);
    connection.send("POST /ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(64 * MIB) + "\r\n\r\n");
    connection.send(std::string(64 * MIB, ' '));
    const auto answer = connection.answer(seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
  }
}

TEST_F(HostileClientsTest, BodiesPastTheSharedBudgetAre503) {
  // Four declared 60 MiB bodies hold 240 MiB of the 256; a fifth does not fit.
  std::vector<std::unique_ptr<Connection>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<Connection>(testing::SERVICE_PORT));
    holders.back()->send("POST /ingest HTTP/1.1\r\nContent-Length: " + std::to_string(60 * MIB) +
                         "\r\n\r\n{");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Connection fifth(testing::SERVICE_PORT);
  fifth.send("POST /ingest HTTP/1.1\r\nContent-Length: " + std::to_string(60 * MIB) + "\r\n\r\n");
  const auto answer = fifth.answer(seconds(30));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->header("Retry-After"), "1");
  EXPECT_EQ(answer->body, R"({"detail":"Service Unavailable"})");
  // Small bodies still fit, and the budget comes back when the holders go.
  Connection small(testing::SERVICE_PORT);
  small.send(post_request("/search", R"({"query":"q"})"));
  EXPECT_EQ(small.answer()->status, 200);
  holders.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Connection again(testing::SERVICE_PORT);
  again.send("POST /ingest HTTP/1.1\r\nContent-Length: " + std::to_string(60 * MIB) + "\r\n\r\n");
  EXPECT_FALSE(again.answer(seconds(2)));  // admitted: the server waits for the body
}

TEST_F(HostileClientsTest, UnframedAndAmbiguousBodies) {
  {
    Connection connection(testing::SERVICE_PORT);
    connection.send("POST /ingest HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 411);
    EXPECT_EQ(answer->body, R"({"detail":"Length Required"})");
  }
  const std::vector<std::string> ambiguous = {
      "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
      "Content-Length: 4\r\nContent-Length: 5\r\n",
      "Content-Length: 4, 5\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const auto& framing : ambiguous) {
    SCOPED_TRACE(framing);
    Connection connection(testing::SERVICE_PORT);
    connection.send("POST /search HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n4\r\n{}{}\r\n0\r\n\r\n");
    const auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(connection.closed_within(seconds(30)));
  }
}

TEST_F(HostileClientsTest, RangeIsIgnored) {
  Connection ingest(testing::SERVICE_PORT);
  ingest.send(post_request("/ingest", R"({"platform":"p","content":")" + std::string(100000, 'w') + "\"}"));
  ASSERT_EQ(ingest.answer()->status, 200);
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 400; ++i) ranges += ",0-";
  Connection connection(testing::SERVICE_PORT);
  connection.send(get_request("/recents?limit=1", "Range: " + ranges + "\r\n"));
  const auto answer = connection.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Content-Range"), "");
  EXPECT_EQ(nlohmann::json::parse(answer->body)["results"][0]["content"], std::string(100000, 'w'));
}

TEST_F(HostileClientsTest, PipelinedRequestsAreAnsweredInOrder) {
  Connection connection(testing::SERVICE_PORT);
  connection.send(get_request("/") + post_request("/search", R"({"query":"q"})") +
                  "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto first = connection.answer();
  const auto second = connection.answer();
  const auto third = connection.answer();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, R"({"status":"running","service":"Ostrivane"})");
  EXPECT_EQ(second->body, R"({"results":[]})");
  EXPECT_EQ(third->status, 404);
  EXPECT_TRUE(connection.closed_within(seconds(30)));
  EXPECT_EQ(connection.received(), "");
}

TEST_F(HostileClientsTest, LargeAnswersAreGzippedOnlyWhenAccepted) {
  Connection connection(testing::SERVICE_PORT);
  const std::string content(200000, 'g');
  connection.send(post_request("/ingest", R"({"platform":"p","content":")" + content + "\"}"));
  ASSERT_EQ(connection.answer()->status, 200);
  struct Case {
    std::string target;
    std::string accept;
    bool gzipped;
  };
  const std::vector<Case> cases = {
      {"/recents", "", false},
      {"/recents", "Accept-Encoding: gzip, deflate, br\r\n", true},
      {"/recents", "Accept-Encoding: br\r\n", false},
      {"/recents", "Accept-Encoding: gzip;q=0, *\r\n", false},
      {"/recents", "Accept-Encoding: *\r\n", true},
      {"/", "Accept-Encoding: gzip\r\n", false},  // too small to be worth it
  };
  std::string plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.accept);
    connection.send(get_request(c.target, c.accept));
    const auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Encoding"), c.gzipped ? "gzip" : "");
    const std::string body = c.gzipped ? gunzip(answer->body) : answer->body;
    if (c.target == "/recents") {
      if (plain.empty()) plain = body;
      EXPECT_EQ(body, plain);
      if (c.gzipped) {
        EXPECT_LT(answer->body.size(), body.size() / 10);
      }
    }
  }
  EXPECT_EQ(nlohmann::json::parse(plain)["results"][0]["content"], content);
}

TEST_F(HostileClientsTest, SigtermEndsTheServiceWhateverClientsDo) {
  Connection ingest(testing::SERVICE_PORT);
  ingest.send(post_request("/ingest", R"({"platform":"p","content":"acknowledged before the stop"})"));
  ASSERT_EQ(nlohmann::json::parse(ingest.answer()->body)["status"], "stored");

  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Connection>(testing::SERVICE_PORT));
    slow.back()->send(i % 2 ? "GET / HTTP/1.1\r\nX-Slow: " : "POST /ingest HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  service_->send(SIGTERM);
  EXPECT_EQ(service_->wait_for_exit(), 0);
  EXPECT_LT(Clock::now() - start, seconds(15));
  slow.clear();

  ServiceProcess again({OSTRIVANE_BINARY, dir_.path(), dir_.path() / "work", {}, {}});
  ASSERT_TRUE(again.wait_until_serving()) << again.err();
  Connection recents(testing::SERVICE_PORT);
  recents.send(get_request("/recents"));
  const auto answer = recents.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["results"][0]["content"], "acknowledged before the stop");
  again.send(SIGTERM);
  EXPECT_EQ(again.wait_for_exit(), 0);
}

}  // namespace
}  // namespace ostrivane
