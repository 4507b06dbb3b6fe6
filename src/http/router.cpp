/*
 * Splits paths into segments, finds the route that fits a request and runs its handler, or builds
 * the 404 or 405 answer. Patterns are split once in add, and dispatch splits the request path by
 * the same function, so both follow the same rules for slashes. Dispatch then goes through the
 * table twice: first to learn whether a literal pattern claims the path, then to choose a handler
 * or gather the methods for Allow.
 */
#include "http/router.h"

#include <optional>
#include <string_view>
#include <utility>

namespace ostrivane::http {
namespace {

// The views point into the caller's string, which must outlive them. "/" gives one empty segment
// and "/a/" gives "a" and an empty one; "" and "*" give none, so they fit no pattern that starts
// with a slash.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// "{}" has no name and so counts as literal text.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The parameters when `path` fits `pattern`, else nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> match(
    const std::vector<std::string>& pattern, const std::vector<std::string_view>& path) {
  // Also keeps path[i] in range below.
  if (pattern.size() != path.size()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> parameters;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_parameter(pattern[i])) {
      if (path[i].empty()) return std::nullopt;
      // Decoding comes after splitting, so "%2F" ends up as a slash inside the value and does not
      // divide the path.
      parameters.emplace_back(pattern[i].substr(1, pattern[i].size() - 2),
                              percent_decode(path[i], false));
    } else if (pattern[i] != path[i]) {
      return std::nullopt;
    }
  }
  // Empty but present means a literal match; dispatch relies on telling this from nullopt.
  return parameters;
}

}  // namespace

Router::Router(Refusal refuse) : refuse_(std::move(refuse)) {}

void Router::add(std::string method, std::string pattern, Handler handler) {
  std::vector<std::string> segments;
  // Copied into strings because `pattern` is gone once add returns.
  for (std::string_view segment : split_path(pattern)) segments.emplace_back(segment);
  routes_.push_back({std::move(method), std::move(segments), std::move(handler)});
}

Answer Router::dispatch(Request& request) const {
  const auto path = split_path(request.path);
  // A path that some pattern names literally ("/chats/search") belongs to the literal routes only,
  // so that a pattern with a parameter ("/chats/{id}") never takes it for a value.
  bool literal = false;
  for (const Route& route : routes_) {
    const auto parameters = match(route.segments, path);
    // The method is ignored here on purpose: a literal route claims its path even when it cannot
    // serve the request, which leads to 405.
    literal = literal || (parameters && parameters->empty());
  }
  std::string allow;
  for (const Route& route : routes_) {
    auto parameters = match(route.segments, path);
    if (!parameters || (literal && !parameters->empty())) continue;
    if (route.method == request.method || (route.method == "GET" && request.method == "HEAD")) {
      request.path_parameters = std::move(*parameters);
      return answer_or_refuse([&] { return route.handler(request); }, refuse_);
    }
    allow += (allow.empty() ? "" : ", ") + route.method;
    if (route.method == "GET") allow += ", HEAD";
  }
  // Each route that fits the path with another method has added its name, so nothing here means
  // that no route fits.
  if (allow.empty()) return refuse_(404);
  Answer answer = refuse_(405);
  answer.headers.set("Allow", std::move(allow));
  return answer;
}

}  // namespace ostrivane::http
