#include "http/server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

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

// The body of a chunked answer, and whether its last chunk came; the input must start with
// the first chunk.
struct Dechunked {
  std::string body;
  bool complete = false;
  std::string rest;  // what follows the last chunk
};

Dechunked dechunk(std::string_view input) {
  Dechunked out;
  while (true) {
    const std::size_t line_end = input.find("\r\n");
    if (line_end == std::string_view::npos) return out;
    const std::size_t size = std::stoul(std::string(input.substr(0, line_end)), nullptr, 16);
    if (size == 0) {
      out.complete = input.substr(line_end, 4) == "\r\n\r\n";
      out.rest = std::string(input.substr(std::min(input.size(), line_end + 4)));
      return out;
    }
    if (input.size() < line_end + 2 + size + 2) return out;
    out.body.append(input.substr(line_end + 2, size));
    input.remove_prefix(line_end + 2 + size + 2);
  }
}

// Pieces "<i>:" for i below `pieces`, each padded with `fill` bytes of 'x'.
BodyStream counted_pieces(int pieces, std::size_t fill, std::shared_ptr<std::atomic<int>> calls) {
  return [pieces, fill, calls, next = 0](std::string& piece) mutable {
    ++*calls;
    piece = std::to_string(next) + ":" + std::string(fill, 'x');
    return ++next < pieces;
  };
}

std::string expected_pieces(int pieces, std::size_t fill) {
  std::string body;
  for (int i = 0; i < pieces; ++i) body += std::to_string(i) + ":" + std::string(fill, 'x');
  return body;
}

// Reads everything the server sends until it closes, at most `bytes_per_read` every
// millisecond through a small receive buffer: a slow reader that keeps reading.
std::string read_slowly(int port, std::string_view request, std::size_t bytes_per_read) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int buffer = 16 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string input;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string chunk(bytes_per_read, '\0');
    ssize_t got;
    while ((got = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) {
      input.append(chunk.data(), static_cast<std::size_t>(got));
      std::this_thread::sleep_for(1ms);
    }
  }
  ::close(fd);
  return input;
}

std::string after_head(const std::string& input) {
  const std::size_t end = input.find("\r\n\r\n");
  return end == std::string::npos ? "" : input.substr(end + 4);
}

TEST(ServerTest, StreamedAnswersGoOutInChunksAndTheConnectionGoesOn) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  RunningServer server(
      [calls](Request& request) {
        Answer answer;
        answer.content_type = "application/x-ndjson";
        answer.body = "ignored";
        if (request.path == "/stream") answer.stream = counted_pieces(3, 5000, calls);
        if (request.path == "/empty") answer.stream = [](std::string&) { return false; };
        if (request.path == "/plain") answer.body = "plain";
        return answer;
      },
      Limits{});

  Connection connection(server.port());
  // gzip is asked for and not applied: a stream goes out as it is made.
  connection.send("GET /stream HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"
                  "HEAD /stream HTTP/1.1\r\n\r\n"
                  "GET /empty HTTP/1.1\r\n\r\n"
                  "GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(connection.closed_within(30s));
  const std::string& input = connection.received();
  const std::string streamed_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(input.substr(0, streamed_head.size()), streamed_head);
  const Dechunked first = dechunk(std::string_view(input).substr(streamed_head.size()));
  EXPECT_TRUE(first.complete);
  EXPECT_EQ(first.body, expected_pieces(3, 5000));
  // HEAD: the same head, no body, and the stream never called.
  ASSERT_EQ(first.rest.substr(0, streamed_head.size()), streamed_head);
  std::string rest = first.rest.substr(streamed_head.size());
  ASSERT_EQ(rest.substr(0, streamed_head.size()), streamed_head);
  EXPECT_EQ(rest.substr(streamed_head.size(), 5), "0\r\n\r\n");
  rest = rest.substr(streamed_head.size() + 5);
  EXPECT_EQ(rest, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nContent-Length: 5\r\n"
                  "Connection: close\r\n\r\nplain");
  EXPECT_EQ(*calls, 3);
}

TEST(ServerTest, AStalledStreamReaderIsDroppedWhileASlowOneIsServed) {
  Limits limits;
  limits.write_timeout = 300ms;
  limits.worker_threads = 1;  // a stalled reader must not hold the only worker
  auto endless_calls = std::make_shared<std::atomic<int>>(0);
  auto slow_calls = std::make_shared<std::atomic<int>>(0);
  constexpr int PIECES = 96;
  constexpr std::size_t FILL = 64 << 10;
  RunningServer server(
      [&](Request& request) {
        Answer answer;
        answer.stream = request.path == "/endless"
                            ? counted_pieces(std::numeric_limits<int>::max(), FILL, endless_calls)
                            : counted_pieces(PIECES, FILL, slow_calls);
        return answer;
      },
      limits);

  Connection stalled(server.port());
  stalled.send("GET /endless HTTP/1.1\r\n\r\n");
  while (*endless_calls == 0) std::this_thread::sleep_for(1ms);
  // Some 6 MB read 16 KiB at a time, a millisecond or more apart: far longer than one write may
  // take, while each piece drains in a few reads.
  const std::string slow = read_slowly(server.port(), "GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n",
                                       16 << 10);
  const Dechunked body = dechunk(after_head(slow));
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body.size(), expected_pieces(PIECES, FILL).size());
  EXPECT_EQ(body.body, expected_pieces(PIECES, FILL));

  EXPECT_TRUE(stalled.closed_within(30s));
  EXPECT_FALSE(dechunk(after_head(stalled.received())).complete);
  const int made = *endless_calls;
  EXPECT_EQ(slow_calls->load(), PIECES);
  // Dropped: the endless stream is not pulled any more.
  Connection later(server.port());
  later.send("GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(later.closed_within(30s));
  EXPECT_EQ(*endless_calls, made);
}

TEST(ServerTest, AStreamThatFailsCutsItsAnswerShort) {
  RunningServer server(
      [](Request&) {
        Answer answer;
        answer.stream = [calls = 0](std::string& piece) mutable {
          if (++calls == 2) throw std::runtime_error("the store went away");
          piece = "first";
          return true;
        };
        return answer;
      },
      Limits{});
  Connection connection(server.port());
  connection.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(connection.closed_within(30s));
  const Dechunked body = dechunk(after_head(connection.received()));
  EXPECT_EQ(body.body, "first");
  EXPECT_FALSE(body.complete);
}

TEST(ServerTest, StopAnswersRunningHandlersWithinTheGraceAndClosesTheRest) {
  Limits limits;
  limits.stop_grace = 5s;
  std::atomic<bool> handling = false;
  RunningServer server(
      [&handling](Request&) {
        handling = true;
        std::this_thread::sleep_for(300ms);
        return Answer{200, {}, "late but answered", "text/plain", {}};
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
