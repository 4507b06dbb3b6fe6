// libFuzzer harness for the HTTP layer's request framing: the input is the whole byte stream of
// one connection, offered to the reader in pieces as the network would. Every request read gets
// an answer and every refusal its answer, each checked to be one well-formed HTTP/1.1 response.
// Anything else (a crash, a leak, undefined behaviour, a malformed answer) is a finding.
//
// Build and run (clang):
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DOSTRIVANE_FUZZ=ON -DOSTRIVANE_BENCH=OFF
//   cmake --build build/fuzz --target http_request_fuzz
//   build/fuzz/http_request_fuzz -max_total_time=60 -max_len=4096 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/answer_bytes.h"
#include "http/body_budget.h"
#include "http/gzip.h"
#include "http/request_reader.h"

namespace {

using namespace ostrivane::http;
namespace beast_http = boost::beast::http;

// Small limits, so that short inputs reach every one of them.
Limits small_limits() {
  Limits limits;
  limits.max_header_bytes = 512;
  limits.max_header_lines = 8;
  limits.max_body_bytes = 1024;
  limits.max_bodies_in_flight = 1536;
  return limits;
}

// Parses `bytes` as exactly one response; aborts when it is not one.
void expect_one_answer(const std::string& bytes, bool head) {
  beast_http::response_parser<beast_http::string_body> parser;
  parser.skip(head);
  parser.eager(true);
  std::size_t offset = 0;
  while (!parser.is_done() && offset < bytes.size()) {
    boost::beast::error_code error;
    const std::size_t used =
        parser.put(boost::asio::const_buffer(bytes.data() + offset, bytes.size() - offset), error);
    if (error) std::abort();
    if (used == 0) break;
    offset += used;
  }
  if (!parser.is_done() || offset != bytes.size()) std::abort();
  const auto& message = parser.get();
  if (message.result_int() < 200 || message.result_int() > 599) std::abort();
}

// An answer that reflects the request, large enough now and then to be gzipped.
Answer echo(const Request& request) {
  Answer answer;
  answer.status = request.path.size() % 7 == 0 ? 404 : 200;
  answer.content_type = "text/plain";
  for (const auto& [name, value] : request.query) answer.headers.add(name, value);
  answer.body = request.method + " " + request.path + " " + std::to_string(request.body.size());
  if (request.path.size() > 8) {
    for (int i = 0; i < 400; ++i) answer.body += request.path;
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Limits LIMITS = small_limits();
  BodyBudget budget(LIMITS.max_bodies_in_flight);
  RequestReader reader(LIMITS, budget);
  // The first byte sets how the rest arrives: in pieces of 1 to 256 bytes.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string buffer;
  for (std::size_t offset = 0; offset < stream.size();) {
    buffer.append(stream.substr(offset, piece));
    offset += piece;
    while (!buffer.empty()) {
      std::size_t used = 0;
      const auto progress = reader.consume(buffer, used);
      if (used > buffer.size()) std::abort();
      buffer.erase(0, used);
      if (progress == RequestReader::Progress::refused) {
        const int status = reader.refusal_status();
        if (status != 400 && status != 411 && status != 413 && status != 431 && status != 503) {
          std::abort();
        }
        Answer refusal;
        refusal.status = status;
        expect_one_answer(answer_bytes(std::move(refusal), {false, false, true}), false);
        return 0;
      }
      if (progress == RequestReader::Progress::more) break;
      ReadRequest read = reader.take();
      const std::string* accept = read.request.headers.find("Accept-Encoding");
      const bool head = read.request.method == "HEAD";
      const Delivery delivery{head, accept && accepts_gzip(*accept), !read.keep_alive};
      expect_one_answer(answer_bytes(echo(read.request), delivery), head);
    }
  }
  return 0;
}
