/*
 * Feeds raw request bytes to RequestReader and checks which requests come out, which status
 * refuses the rest, and how body memory is shared. The table test runs each input through
 * read_all, which plays the part of a connection: it appends a piece, offers the whole buffer,
 * drops the used bytes and takes finished requests until the reader wants more or refuses. The
 * other tests call consume and take directly, because they need to hold a request's reservation or
 * look at its headers. In both, take follows a result of `request`, and a reader that has refused
 * is not fed again.
 */
#include "http/request_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrivane::http {
namespace {

using Progress = RequestReader::Progress;

// Limits low enough for short literals to cross them. One body may have 100 bytes and all bodies
// together 150, so a single body within its cap fits an empty budget, while two of 80 do not.
// Raising these values means adjusting the inputs below, which are sized to them.
Limits small_limits() {
  Limits limits;
  limits.max_header_bytes = 256;
  limits.max_header_lines = 4;
  limits.max_body_bytes = 100;
  limits.max_bodies_in_flight = 150;
  return limits;
}

// What a reader makes of one connection's bytes, fed `piece` bytes at a time: the requests read
// ("METHOD path body|" each) and the refusal's status, or 0.
struct Outcome {
  std::string requests;
  int refusal = 0;
  // Lets one EXPECT_EQ compare the requests and the status together, so requests read before a
  // refusal count too: a good GET followed by garbage must give both "GET /a |" and 400.
  bool operator==(const Outcome&) const = default;
};

// `piece` must be above zero, or `offset` would never advance. The budget is declared before the
// reader because the reader keeps a reference to it.
Outcome read_all(const std::string& input, std::size_t piece, const Limits& limits) {
  BodyBudget budget(limits.max_bodies_in_flight);
  RequestReader reader(limits, budget);
  Outcome outcome;
  std::string buffer;
  for (std::size_t offset = 0; offset < input.size(); offset += piece) {
    buffer += input.substr(offset, piece);
    // One piece can complete several pipelined requests, so the buffer is offered again until it
    // is empty or the reader asks for more.
    while (!buffer.empty()) {
      std::size_t used = 0;
      const Progress progress = reader.consume(buffer, used);
      // Dropped before the result is looked at, so that after a request the buffer starts at the
      // first byte of the next one.
      buffer.erase(0, used);
      if (progress == Progress::refused) {
        outcome.refusal = reader.refusal_status();
        return outcome;
      }
      // Unused bytes of an incomplete header stay in the buffer, and the next piece is appended to
      // them.
      if (progress == Progress::more) break;
      // Lives for one pass of the loop only, so its reserved bytes are back in the budget before
      // the next consume.
      const ReadRequest read = reader.take();
      outcome.requests += read.request.method + " " + read.request.path + " " + read.request.body + "|";
    }
  }
  return outcome;
}

TEST(RequestReaderTest, FramingIsJudgedTheSameWhateverThePieces) {
  const Limits limits = small_limits();
  struct Case {
    std::string input;
    Outcome outcome;
  };
  // The duplicate Host case joins this with a lower-case "host: y", so it is refused only if
  // header names are compared without regard to case.
  const std::string host = "Host: x\r\n";
  // Several cases sit on a boundary. A declared length of 100 is read and 101 is refused before
  // any body byte arrives. Chunk sizes are hexadecimal: "40" is 64 bytes, so neither chunk alone
  // passes the cap of 100, but the two make 128 and give 413.
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\n" + host + "\r\n", {"GET /a |", 0}},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n", {"POST /p abc|GET /b |", 0}},
      {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", {"POST /c abcde|", 0}},
      {"POST /p HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), {"POST /p " + std::string(100, 'x') + "|", 0}},
      // Refusals.
      {"POST /p HTTP/1.1\r\n" + host + "\r\n", {"", 411}},
      {"POST /p HTTP/1.1\r\nContent-Length: 101\r\n\r\n", {"", 413}},
      {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'a') + "\r\n0\r\n\r\n", {"", 413}},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", {"", 400}},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", {"", 400}},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", {"", 400}},
      {"GET / HTTP/1.1\r\n" + host + "host: y\r\n\r\n", {"", 400}},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", {"", 400}},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", {"", 400}},
      {"POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {"", 400}},
      {"GET / HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\nX-E: 5\r\n\r\n", {"", 431}},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(300, 'l') + "\r\n\r\n", {"", 431}},
      {"GET / HTTP/1.1\r\nX-Never-Ends: " + std::string(300, 'l'), {"", 431}},
      {"GET /a HTTP/1.1\r\n\r\nNOT HTTP\r\n\r\n", {"GET /a |", 400}},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", {"", 400}},
      // Two 60-byte bodies exceed the 150 bytes in flight only while both are held; one after
      // the other they fit, since each is taken (and its reservation dropped) before the next.
      {"POST /1 HTTP/1.1\r\nContent-Length: 60\r\n\r\n" + std::string(60, '1') +
           "POST /2 HTTP/1.1\r\nContent-Length: 60\r\n\r\n" + std::string(60, '2'),
       {"POST /1 " + std::string(60, '1') + "|POST /2 " + std::string(60, '2') + "|", 0}},
  };
  for (const auto& c : cases) {
    // One byte at a time puts a break at every position, including inside "\r\n" and chunk sizes;
    // the full size hands over pipelined requests in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      SCOPED_TRACE(c.input.substr(0, 60) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(read_all(c.input, piece, limits), c.outcome);
    }
  }
}

// Each 80-byte body is under the cap of 100, but two held at once need 160 of the 150 bytes, so
// the second gets 503 rather than 413.
TEST(RequestReaderTest, BodiesHeldTogetherShareTheBudget) {
  const Limits limits = small_limits();
  BodyBudget budget(limits.max_bodies_in_flight);
  RequestReader first(limits, budget);
  RequestReader second(limits, budget);
  std::size_t used = 0;
  const std::string post = "POST /p HTTP/1.1\r\nContent-Length: 80\r\n\r\n" + std::string(80, 'b');
  ASSERT_EQ(first.consume(post, used), Progress::request);
  // Keeps 80 bytes reserved while the second reader runs, leaving 70. Discarding the result here
  // would free them and let the second body in.
  ReadRequest held = first.take();
  EXPECT_EQ(held.reservation.bytes(), 80u);
  EXPECT_EQ(second.consume(post, used), Progress::refused);
  EXPECT_EQ(second.refusal_status(), 503);
  held.reservation.release();
  // A fresh reader is needed because the second has refused and may not be fed again; only the
  // budget carries over.
  RequestReader third(limits, budget);
  EXPECT_EQ(third.consume(post, used), Progress::request);
}

TEST(RequestReaderTest, RequestsCarryTheirHeadersAndKeepAlive) {
  const Limits limits = small_limits();
  BodyBudget budget(limits.max_bodies_in_flight);
  RequestReader reader(limits, budget);
  std::size_t used = 0;
  // HTTP/1.0 without a keep-alive header, so the connection is not to be kept. With no body, the
  // request ends at the blank line and all of the input is used.
  const std::string input = "GET /x?a=1 HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n";
  ASSERT_EQ(reader.consume(input, used), Progress::request);
  EXPECT_EQ(used, input.size());
  const ReadRequest read = reader.take();
  EXPECT_FALSE(read.keep_alive);
  EXPECT_EQ(read.request.path, "/x");
  EXPECT_EQ(read.request.query_value("a"), "1");
  EXPECT_EQ(*read.request.headers.find("accept-encoding"), "gzip");
  // The same reader goes on after take(), even though the last request did not ask for keep-alive:
  // acting on that flag is left to the caller. Here HTTP/1.1 alone makes it true.
  ASSERT_EQ(reader.consume("GET / HTTP/1.1\r\n\r\n", used), Progress::request);
  EXPECT_TRUE(reader.take().keep_alive);
}

}  // namespace
}  // namespace ostrivane::http
