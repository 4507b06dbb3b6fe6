// An HTTP request as the handlers see it, and the decoding of its target.

#ifndef OSTRIVANE_HTTP_REQUEST_H_
#define OSTRIVANE_HTTP_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace ostrivane::http {

// One HTTP request as the handlers see it. A value type; the server fills everything but
// `path_parameters`, which the router fills for the route that matched.
struct Request {
  std::string method;  // as sent, e.g. "GET"; methods are case-sensitive
  std::string path;    // the target before any '?', not decoded
  // The query string's parameters in order; names and values percent-decoded, '+' read as a
  // blank. A parameter without '=' has an empty value.
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  std::string peer_address;  // the client's IP address, e.g. "127.0.0.1"
  std::uint16_t local_port = 0;  // the server port the request came in on
  // Filled by the router: the values of the route pattern's {name} segments, percent-decoded.
  std::vector<std::pair<std::string, std::string>> path_parameters;

  // The first query parameter named `name` (exact match), or nullopt.
  std::optional<std::string_view> query_value(std::string_view name) const;
  // The path parameter named `name`, or nullopt.
  std::optional<std::string_view> path_parameter(std::string_view name) const;
};

// Sets `request.path` and `request.query` from a request target such as "/a/b?x=1&y=%20".
// Never fails: a malformed escape is kept as written.
void split_target(std::string_view target, Request& request);

// Percent-decodes `text`; with `plus_is_blank`, '+' becomes ' ' (query strings). A '%' that is
// not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_blank);

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_REQUEST_H_
