// The route table of the HTTP layer: dispatch by method and path pattern, and the 404 and 405
// answers.

#ifndef OSTRIVANE_HTTP_ROUTER_H_
#define OSTRIVANE_HTTP_ROUTER_H_

#include <string>
#include <vector>

#include "http/answer.h"
#include "http/request.h"

namespace ostrivane::http {

// One table of routes that drives both dispatch and the 404/405 answers.
// A pattern is a path of '/'-separated segments; a segment "{name}" matches any one non-empty
// segment and hands it, percent-decoded, to the handler as a path parameter. Other segments
// match exactly, so "/a/" and "/a" differ. A path that a pattern without parameters matches is
// served by such patterns only: with "/chats/search" and "/chats/{id}", GET /chats/search is a 405. A GET route also serves HEAD (the server sends no body).
// Built once, then read-only: dispatch is thread-safe. Matching is O(routes x segments).
class Router {
 public:
  explicit Router(Refusal refuse);

  // Adds a route; routes are tried in the order added.
  void add(std::string method, std::string pattern, Handler handler);

  // Runs the handler of the first route matching the method and path, after filling
  // `request.path_parameters`. A path no route matches: refusal 404. A path matched with another
  // method: refusal 405 with Allow listing the path's methods in table order ("GET, HEAD" for GET).
  // A failure escaping the handler is written as one line on standard error and answered with the
  // refusal for 500. Never throws.
  Answer dispatch(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };

  Refusal refuse_;
  std::vector<Route> routes_;
};

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_ROUTER_H_
