#include "http/answer_bytes.h"

#include <charconv>

#include <boost/beast/http/status.hpp>

#include "http/gzip.h"
#include "http/limits.h"

namespace ostrivane::http {
namespace {

// zlib counts in 32 bits; nothing near this size is ever worth compressing in one call.
constexpr std::size_t GZIP_MAX_BYTES = std::size_t{1} << 30;

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_safe_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool server_owned(std::string_view name) {
  return equal_ignoring_case(name, "Content-Length") ||
         equal_ignoring_case(name, "Transfer-Encoding") || equal_ignoring_case(name, "Connection");
}

void add_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string answer_bytes(Answer answer, const Delivery& delivery) {
  if (answer.status < 200 || answer.status > 999) answer.status = 500;
  const bool bodiless = answer.status == 204 || answer.status == 304;
  if (bodiless) answer.body.clear();
  const bool streamed = !bodiless && answer.stream;
  if (!streamed && delivery.accepts_gzip && !delivery.head && answer.body.size() >= GZIP_MIN_BYTES &&
      answer.body.size() < GZIP_MAX_BYTES && !answer.headers.contains("Content-Encoding")) {
    answer.body = gzip_compress(answer.body);
    answer.headers.add("Content-Encoding", "gzip");
    const std::string* vary = answer.headers.find("Vary");
    answer.headers.set("Vary", vary ? *vary + ", Accept-Encoding" : "Accept-Encoding");
  }

  std::string out;
  const auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(answer.status)));
  out.append("HTTP/1.1 ").append(std::to_string(answer.status)).append(" ");
  out.append(reason.data(), reason.size()).append("\r\n");
  for (const auto& [name, value] : answer.headers) {
    if (is_token(name) && is_safe_value(value) && !server_owned(name)) add_field(out, name, value);
  }
  if (!answer.content_type.empty() && is_safe_value(answer.content_type) &&
      !answer.headers.contains("Content-Type")) {
    add_field(out, "Content-Type", answer.content_type);
  }
  if (streamed) {
    add_field(out, "Transfer-Encoding", "chunked");
  } else if (!bodiless) {
    add_field(out, "Content-Length", std::to_string(answer.body.size()));
  }
  if (delivery.close) add_field(out, "Connection", "close");
  out.append("\r\n");
  if (!delivery.head && !streamed) out.append(answer.body);
  return out;
}

std::string chunk_bytes(std::string_view piece, bool last) {
  std::string out;
  if (!piece.empty()) {
    char size[20];
    const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
    out.reserve(piece.size() + 32);
    out.append(size, end).append("\r\n").append(piece).append("\r\n");
  }
  if (last) out.append("0\r\n\r\n");
  return out;
}

}  // namespace ostrivane::http
