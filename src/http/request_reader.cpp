#include "http/request_reader.h"

#include <algorithm>
#include <iterator>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace ostrivane::http {

namespace beast_http = boost::beast::http;

struct RequestReader::Parser {
  beast_http::request_parser<beast_http::string_body> parser;
};

namespace {

int status_for(const boost::beast::error_code& error) {
  if (error == beast_http::error::header_limit) return 431;
  if (error == beast_http::error::body_limit) return 413;
  return 400;
}

}  // namespace

RequestReader::RequestReader(const Limits& limits, BodyBudget& budget)
    : limits_(limits), budget_(budget) {}

RequestReader::~RequestReader() = default;

bool RequestReader::header_complete() const { return parser_ && parser_->parser.is_header_done(); }

bool RequestReader::expects_continue() const {
  if (!header_complete()) return false;
  const auto& message = parser_->parser.get();
  const auto expect = message.find(beast_http::field::expect);
  return expect != message.end() && boost::beast::iequals(expect->value(), "100-continue");
}

std::size_t RequestReader::body_bytes() const {
  return parser_ ? parser_->parser.get().body().size() : 0;
}

RequestReader::Progress RequestReader::refuse(int status) {
  refusal_status_ = status;
  parser_.reset();
  reservation_.release();
  return Progress::refused;
}

// 0 when the complete header may be served, else the refusal's status.
int RequestReader::check_header() {
  auto& parser = parser_->parser;
  const auto& message = parser.get();
  if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) >
      limits_.max_header_lines) {
    return 431;
  }
  // Two Host headers leave it open which site the request is for.
  if (message.count(beast_http::field::host) > 1) return 400;
  // Only chunked frames a request body; any other coding leaves its length unknown.
  if (message.count(beast_http::field::transfer_encoding) > 0 && !parser.chunked()) return 400;
  const auto length = parser.content_length();
  if (message.method() == beast_http::verb::post && !length && !parser.chunked()) return 411;
  if (length && *length > limits_.max_body_bytes) return 413;
  if (length && !reservation_.grow_to(*length)) return 503;
  return 0;
}

RequestReader::Progress RequestReader::consume(std::string_view input, std::size_t& used) {
  used = 0;
  if (refusal_status_ != 0) return Progress::refused;
  if (!parser_) {
    parser_ = std::make_unique<Parser>();
    parser_->parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser_->parser.body_limit(limits_.max_body_bytes);
    reservation_ = BodyReservation(budget_);
  }
  auto& parser = parser_->parser;
  while (true) {
    const bool header_was_done = parser.is_header_done();
    if (header_was_done && parser.chunked()) {
      // Grow the body ahead of the parser, so that its memory is counted before it is taken.
      std::string& body = parser.get().body();
      const std::size_t needed =
          std::min(body.size() + (input.size() - used), limits_.max_body_bytes);
      if (body.capacity() < needed) {
        const std::size_t target = std::min(std::max(needed, 2 * body.capacity()),
                                            limits_.max_body_bytes);
        if (!reservation_.grow_to(target)) return refuse(503);
        body.reserve(target);
      }
    }
    boost::beast::error_code error;
    const std::size_t taken =
        parser.put(boost::asio::const_buffer(input.data() + used, input.size() - used), error);
    used += taken;
    if (error == beast_http::error::need_more) return Progress::more;
    if (error) return refuse(status_for(error));
    if (!header_was_done && parser.is_header_done()) {
      if (const int status = check_header(); status != 0) return refuse(status);
      parser.eager(true);
    }
    if (parser.is_done()) return Progress::request;
    if (used == input.size() || taken == 0) return Progress::more;
  }
}

ReadRequest RequestReader::take() {
  auto& message = parser_->parser.get();
  ReadRequest read;
  read.request.method = std::string(message.method_string());
  split_target(message.target(), read.request);
  for (const auto& field : message) {
    read.request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  read.request.body = std::move(message.body());
  read.keep_alive = message.keep_alive();
  read.reservation = std::move(reservation_);
  parser_.reset();
  return read;
}

}  // namespace ostrivane::http
