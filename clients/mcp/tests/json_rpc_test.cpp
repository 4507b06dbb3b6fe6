// The reading of one message line: what the JSON parse under it must hold for this protocol.
#include "mcp/json_rpc.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrivane::mcp {
namespace {

std::string ping_with(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":3,"method":"ping","params":)" + params + "}";
}

void expect_parse_error(const std::string& line, const std::string& message) {
  try {
    parse_message(line);
    ADD_FAILURE() << "read";
  } catch (const InvalidMessage& error) {
    EXPECT_EQ(error.code(), PARSE_ERROR);
    EXPECT_EQ(error.what(), message);
    EXPECT_EQ(error.id(), nullptr);
  }
}

// Two million empty objects in one array, and 300,000 names in one object: hours of work for a
// parse that scans the parent container whenever an object closes, or that searches the names
// of an ordered object one by one.
TEST(ParseMessage, ReadsWideMessagesAndRefusesThemOneLevelTooDeep) {
  std::string objects = R"({"ballast":[)";
  for (int i = 0; i < 2'000'000; ++i) objects += "{},";
  const std::optional<Request> wide = parse_message(ping_with(objects + "{}]}"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->params["ballast"].size(), 2'000'001u);
  EXPECT_EQ(wide->id, Json(3));
  expect_parse_error(ping_with(objects + std::string(62, '[') + std::string(62, ']') + "]}"),
                     "Parse error: JSON nested too deeply");

  std::string names = "{";
  for (int i = 300'000; i > 0; --i) {
    names += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  const std::optional<Request> named = parse_message(ping_with(names + "\"last\":0}"));
  ASSERT_TRUE(named);
  ASSERT_EQ(named->params.size(), 300'001u);
  EXPECT_EQ(named->params.begin().key(), "n300000");  // in the order sent
  EXPECT_EQ(named->params.back(), 0);
}

// JavaScript's JSON.stringify writes a text cut in the middle of an emoji with a lone surrogate
// escape: the request is read, with U+FFFD in its place, and answered by its id.
TEST(ParseMessage, ReadsALoneSurrogateEscapeAsTheReplacementCharacter) {
  const std::optional<Request> call = parse_message(
      R"({"jsonrpc":"2.0","id":"c\ud83d","method":"tools/call",)"
      R"("params":{"name":"search_memory","arguments":{"query":"cut \ud83d","limit":2}}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, Json("c\xEF\xBF\xBD"));
  EXPECT_EQ(call->params["arguments"]["query"], "cut \xEF\xBF\xBD");
  expect_parse_error(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"x":"\ud8"}})",
                     "Parse error: the line is not valid JSON");
}

}  // namespace
}  // namespace ostrivane::mcp
