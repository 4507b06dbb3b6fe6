/*
 * Checks the router's choice of handler and its refusals against one table of routes, then the
 * splitting of request targets and the header list. The handlers made by named write their name
 * and parameters into the body, and refusal writes its status there, so comparing bodies shows
 * which route or refusal answered.
 */
#include "http/router.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrivane::http {
namespace {

// Sets no Allow header, so one seen in a result was put there by dispatch.
Answer refusal(int status) {
  Answer answer;
  answer.status = status;
  answer.body = "refused " + std::to_string(status);
  return answer;
}

// Captures the name by value, since the handler is kept in the router after the argument is gone.
Handler named(const std::string& name) {
  return [name](const Request& request) {
    Answer answer;
    answer.body = name;
    for (const auto& [key, value] : request.path_parameters) answer.body += " " + key + "=" + value;
    return answer;
  };
}

TEST(RouterTest, TheTableDrivesDispatch404And405) {
  Router router(refusal);
  router.add("GET", "/", named("root"));
  router.add("GET", "/chats", named("list"));
  router.add("GET", "/chats/{id}", named("one"));
  router.add("DELETE", "/chats/{id}", named("delete"));
  router.add("POST", "/chats/search", named("search"));
  router.add("GET", "/chats/{id}/parts/{part}", named("part"));
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  router.add("GET", "/boom", [](const Request&) -> Answer { throw std::runtime_error("boom"); });

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  };
  // PUT /chats/7 fits the GET and DELETE routes, in that order, and GET brings HEAD with it: "GET,
  // HEAD, DELETE". HEAD / still expects the body "root", as the router does not strip it.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "root", ""},
      {"HEAD", "/", 200, "root", ""},
      {"GET", "/chats", 200, "list", ""},
      {"GET", "/chats/", 404, "refused 404", ""},
      {"GET", "/chats/abc", 200, "one id=abc", ""},
      {"GET", "/chats/a%20b%2Fc", 200, "one id=a b/c", ""},
      {"DELETE", "/chats/7", 200, "delete id=7", ""},
      {"PUT", "/chats/7", 405, "refused 405", "GET, HEAD, DELETE"},
      {"POST", "/chats/search", 200, "search", ""},
      // A path a literal pattern names is that route's alone, even where a parameter would match.
      {"GET", "/chats/search", 405, "refused 405", "POST"},
      {"PATCH", "/chats/search", 405, "refused 405", "POST"},
      {"GET", "/chats/1/parts/2", 200, "part id=1 part=2", ""},
      {"GET", "/chats/1/parts", 404, "refused 404", ""},
      {"GET", "/chats//parts/2", 404, "refused 404", ""},
      {"POST", "/", 405, "refused 405", "GET, HEAD"},
      {"GET", "", 404, "refused 404", ""},
      {"GET", "*", 404, "refused 404", ""},
      {"GET", "/boom", 500, "refused 500", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // New for each case, so path parameters from one dispatch cannot show up in the next.
    Request request;
    request.method = c.method;
    request.path = c.path;
    const Answer answer = router.dispatch(request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    const std::string* allow = answer.headers.find("allow");
    // A missing header is compared as "", which is what the cases without a 405 expect.
    EXPECT_EQ(allow ? *allow : "", c.allow);
  }
}

TEST(RequestTest, TargetsSplitIntoPathAndDecodedQuery) {
  Request request;
  // "+" becomes a space but "%2B" must stay a plus, so plus signs have to be handled before or
  // along with the escapes, not after them. The empty piece in "&&" gives no pair, while "=empty"
  // keeps its empty name, and the malformed "%zz%4" passes through unchanged.
  split_target("/recents?limit=%2B5&q=a+b%20c&flag&=empty&&bad=%zz%4&limit=9", request);
  EXPECT_EQ(request.path, "/recents");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"limit", "+5"}, {"q", "a b c"}, {"flag", ""}, {"", "empty"}, {"bad", "%zz%4"}, {"limit", "9"}};
  EXPECT_EQ(request.query, expected);
  // Both "limit" pairs are kept in order, and the lookup returns the first.
  EXPECT_EQ(request.query_value("limit"), "+5");
  EXPECT_EQ(request.query_value("missing"), std::nullopt);

  request.headers.add("Content-Type", "a");
  request.headers.add("content-type", "b");
  EXPECT_EQ(*request.headers.find("CONTENT-TYPE"), "a");
  // add had left two entries whose names differ only in case; set must replace both with one.
  request.headers.set("Content-type", "c");
  EXPECT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(*request.headers.find("content-type"), "c");
}

}  // namespace
}  // namespace ostrivane::http
