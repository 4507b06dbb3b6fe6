#include "http/server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_connection.h"

namespace ostrivane::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;

Answer refusal(int status) {
  Answer answer;
  answer.status = status;
  answer.body = "refused";
  return answer;
}

// A server on an ephemeral loopback port, run on its own thread.
class RunningServer {
 public:
  RunningServer(RequestHandler handle, Limits limits)
      : server_(std::move(handle), refusal, limits), port_(server_.listen("127.0.0.1", 0)) {
    serving_ = std::thread([this] { finished_.set_value(server_.run()); });
  }
  ~RunningServer() {
    server_.stop();
    serving_.join();
  }

  int port() const { return port_; }
  void stop() { server_.stop(); }
  // What run() returned, or nullopt when it has not returned within `timeout`.
  std::optional<bool> result(std::chrono::milliseconds timeout) {
    if (outcome_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }

 private:
  Server server_;
  int port_;
  std::promise<bool> finished_;
  std::future<bool> outcome_ = finished_.get_future();
  std::thread serving_;
};

Answer echo_size(Request& request) {
  Answer answer;
  answer.body = std::to_string(request.body.size()) + " from " + request.peer_address + ":" +
                std::to_string(request.local_port);
  return answer;
}

TEST(ServerTest, BodiesMustKeepAMinimumRate) {
  Limits limits;
  limits.body_window = 400ms;
  limits.min_body_bytes_per_window = 1000;
  RunningServer server(echo_size, limits);

  Connection steady(server.port());
  steady.send("POST / HTTP/1.1\r\nContent-Length: 8000\r\n\r\n");
  for (int i = 0; i < 8; ++i) {  // 1000 bytes every 100 ms: ten times the minimum
    std::this_thread::sleep_for(100ms);
    steady.send(std::string(1000, 's'));
  }
  const auto answer = steady.answer(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "8000 from 127.0.0.1:" + std::to_string(server.port()));

  Connection trickle(server.port());
  trickle.send("POST / HTTP/1.1\r\nContent-Length: 8000\r\n\r\n");
  bool open = true;
  for (int i = 0; i < 300 && open; ++i) {  // 10 bytes every 20 ms: half the minimum
    std::this_thread::sleep_for(20ms);
    open = trickle.send(std::string(10, 't'));
  }
  EXPECT_TRUE(trickle.closed_within(30s));
  EXPECT_EQ(trickle.received(), "");
}

TEST(ServerTest, ClientsThatExpectContinueAreToldToSendTheirBody) {
  RunningServer server(echo_size, Limits{});
  Connection connection(server.port());
  connection.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_FALSE(connection.closed_within(1s));
  EXPECT_EQ(connection.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("12345");
  const auto answer = connection.answer(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.substr(0, 7), "5 from ");
}

TEST(ServerTest, StopAnswersRunningHandlersWithinTheGraceAndClosesTheRest) {
  Limits limits;
  limits.stop_grace = 5s;
  std::atomic<bool> handling = false;
  RunningServer server(
      [&handling](Request&) {
        handling = true;
        std::this_thread::sleep_for(300ms);
        return Answer{200, {}, "late but answered", "text/plain"};
      },
      limits);
  Connection idle(server.port());
  Connection busy(server.port());
  busy.send("GET / HTTP/1.1\r\n\r\n");
  while (!handling) std::this_thread::sleep_for(1ms);
  server.stop();
  const auto answer = busy.answer(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "late but answered");
  EXPECT_EQ(answer->headers.at("Connection"), "close");
  EXPECT_TRUE(idle.closed_within(30s));
  EXPECT_EQ(server.result(30s), true);
  Connection late(server.port());
  EXPECT_FALSE(late.connected());
}

TEST(ServerTest, StopAbandonsHandlersPastTheGrace) {
  Limits limits;
  limits.stop_grace = 200ms;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handling = false;
  auto server = std::make_unique<RunningServer>(
      [&handling, released](Request&) {
        handling = true;
        released.wait();
        return Answer{};
      },
      limits);
  Connection stuck(server->port());
  stuck.send("GET / HTTP/1.1\r\n\r\n");
  while (!handling) std::this_thread::sleep_for(1ms);
  server->stop();
  EXPECT_EQ(server->result(30s), false);
  // This test's own clean-up: let the handler end before the server goes.
  release.set_value();
  std::this_thread::sleep_for(500ms);
}

}  // namespace
}  // namespace ostrivane::http
