// parse_bounded_json against nlohmann's own parser as the reference: the same values, the same
// errors at the same bytes; and what it adds: bounded depth, repaired lone surrogates, linear cost.
#include "json/bounded_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrivane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Alternates containers from the outside in, arrays at even indexes and objects at odd ones, then
// closes them in reverse: nested(3) is [{"k":[0]}]. An empty `inside` stands for the scalar 0, so
// the text has exactly `levels` containers open at its deepest point.
std::string nested(int levels, const std::string& inside = "") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inside.empty() ? "0" : inside;
  for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

// `count` empty objects in one array.
std::string wide_array(std::size_t count) {
  // The first element goes in without a comma, so a count of 0 gives [] and 2 gives [{},{}].
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
  return text + "]";
}

TEST(BoundedParse, GivesTheValueOfNlohmannsParser) {
  // The integers are the largest unsigned and the smallest signed 64-bit values, the ends of what
  // the library keeps as integers. nested(64) sits exactly on the limit passed below, so it must
  // still parse.
  const std::vector<std::string> documents = {
      "0", " -12 ", "18446744073709551615", "-9223372036854775808", "1.5e3", "-0.0", "true",
      "null", R"("text \"quoted\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 é")", "[]", "{}",
      R"({"b":1,"a":[1,{"c":null,"b":[]}],"d":{}})",
      R"({"b":1,"a":2,"b":3,"a":{"x":1},"c":4})",  // repeated names
      "\t[ 1 ,\n\"two\" , [ [ ] ] ]\r\n", nested(64)};
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    // Comparing dumps is stricter than comparing values: the library's == holds 1 equal to 1.0 and
    // -0.0 equal to 0.0, while their texts differ. The dump also shows the order of names.
    EXPECT_EQ(parse_bounded_json<json>(text, 64).dump(), json::parse(text).dump());
    EXPECT_EQ(parse_bounded_json<ordered_json>(text, 64).dump(), ordered_json::parse(text).dump());
  }
  // A repeated name keeps its last value, in an ordered_json at the place of its first.
  EXPECT_EQ(parse_bounded_json<ordered_json>(R"({"b":1,"a":2,"b":3})", 64).dump(),
            R"({"b":3,"a":2})");
  EXPECT_EQ(parse_bounded_json<json>(R"({"b":1,"a":2,"b":3})", 64).dump(), R"({"a":2,"b":3})");
}

TEST(BoundedParse, RefusesWhatNlohmannsParserRefusesAtTheSameByte) {
  // The last two texts hold a lone surrogate before the error, so they check that repairing it
  // does not shift the byte reported further on.
  const std::vector<std::string> malformed = {
      "", "   ", "{", "[1,]", "[1 2]", R"({"a" 1})", R"({"a":1,})", "{} x", "[] []", "nul",
      R"("\q")", R"("\ud80")", R"("\u12G4")", "\"\xff\xfe\"", "\"\xc0\xaf\"", "\"cut",
      "\"tab\tinside\"", "01", "1.", "-", "[\"\\ud83d\", x]", R"({"\ud83d":1,)"};
  for (const std::string& text : malformed) {
    SCOPED_TRACE(text);
    // The reference reads the text with its lone surrogate already repaired.
    std::string reference = text;
    // The escape and its replacement are both six bytes long, so every later byte keeps its offset
    // and the two error positions can be compared directly.
    if (const std::size_t at = reference.find("\\ud83d"); at != std::string::npos) {
      reference.replace(at, 6, "\\uFFFD");
    }
    std::size_t expected_byte = 0;
    std::string expected_message;
    try {
      const json accepted = json::parse(reference.begin(), reference.end());
      // FAIL returns from the whole test, since without a reference error there is nothing to
      // compare with. ADD_FAILURE below records the failure and lets the loop go on to the next
      // text.
      FAIL() << "the reference accepted it as " << accepted.dump();
    } catch (const json::parse_error& error) {
      expected_byte = error.byte;
      expected_message = error.what();
    }
    try {
      parse_bounded_json<json>(text, 64);
      ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& error) {
      EXPECT_EQ(error.byte, expected_byte);
      EXPECT_EQ(error.what(), expected_message);
    }
  }
  // 1e400 is well-formed JSON but too large for a double, so the error is out_of_range, which is
  // no parse_error and would slip past the handlers above.
  EXPECT_THROW(parse_bounded_json<json>("[1e400]", 64), json::out_of_range);
  EXPECT_THROW(parse_bounded_json<ordered_json>("{\"n\":-1e400}", 64), json::out_of_range);
}

TEST(BoundedParse, StopsAtTheFirstContainerPastTheDepth) {
  struct Case {
    std::string text;
    int max_depth;
    bool accepted;
  };
  // Depth counts the containers open at once, not those seen so far. In [[], [[]], {}] the
  // innermost array is the third open one, so the text passes at 3 and fails at 2. A bare 0 opens
  // none and passes at 0. With the wide array, a thousand closed siblings must leave the count as
  // it was; the outer bracket plus nested(64) then makes 65.
  const std::vector<Case> cases = {
      {nested(64), 64, true},
      {nested(65), 64, false},
      {nested(3), 3, true},
      {nested(4), 3, false},
      {"[[], [[]], {}]", 3, true},
      {"[[], [[]], {}]", 2, false},
      {"0", 0, true},
      {"[]", 0, false},
      {"[" + wide_array(1000) + "," + nested(64) + "]", 64, false},
      // Deeper than the limit and never closed, or malformed further on: refused for depth.
      {std::string(100000, '['), 64, false},
      {nested(65, "@"), 64, false},
  };
  for (const Case& c : cases) {
    // The cut keeps a failure message readable when the text is 100,000 brackets long.
    SCOPED_TRACE(c.text.substr(0, 80));
    if (c.accepted) {
      EXPECT_NO_THROW(parse_bounded_json<json>(c.text, c.max_depth));
      EXPECT_NO_THROW(parse_bounded_json<ordered_json>(c.text, c.max_depth));
    } else {
      EXPECT_THROW(parse_bounded_json<json>(c.text, c.max_depth), JsonNestedTooDeep);
      EXPECT_THROW(parse_bounded_json<ordered_json>(c.text, c.max_depth), JsonNestedTooDeep);
    }
  }
}

TEST(BoundedParse, ReadsLoneSurrogateEscapesAsReplacementCharacters) {
  struct Case {
    std::string escaped;
    std::string read;
  };
  const std::vector<Case> cases = {
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(\uD83D\uDE00 a pair, \uDBFF alone)", "\xF0\x9F\x98\x80 a pair, \xEF\xBF\xBD alone"},
      {R"(\ud83d\ude00\ude00)", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {R"(\ud83d\u0041 high before another escape)", "\xEF\xBF\xBD" "A high before another escape"},
      {R"(\n\udfff\t between escapes)", "\n\xEF\xBF\xBD\t between escapes"},
      {R"(\\\ud83d after a backslash)", "\\\xEF\xBF\xBD after a backslash"},
      {R"(\\ud83d as text)", "\\ud83d as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The second string adds one more lone surrogate after the case's own text, so a repair that
    // stopped after the first, or lost its place, would show.
    const json value = parse_bounded_json<json>("[\"" + c.escaped + "\", \"\\ud83d\"]", 64);
    EXPECT_EQ(value[0], c.read);
    EXPECT_EQ(value[1], "\xEF\xBF\xBD");
    // The same text as a member name: names need the repair as much as values do.
    const ordered_json named = parse_bounded_json<ordered_json>("{\"" + c.escaped + "\": 1}", 64);
    EXPECT_EQ(named.begin().key(), c.read);
  }
}

// Two million empty objects in one array, and 300,000 names in one object: hours of work for a
// parse that scans the parent at every close or searches the names one by one.
TEST(BoundedParse, WideContainers) {
  constexpr std::size_t OBJECTS = 2'000'000;
  // The text is 6,000,001 bytes long: two brackets, two million pairs of braces and 1,999,999
  // commas.
  const std::string array = wide_array(OBJECTS);
  {
    // The inner block frees this value before the next parse builds its own two million objects.
    const json read = parse_bounded_json<json>(array, 64);
    ASSERT_EQ(read.size(), OBJECTS);
    EXPECT_EQ(read.back(), json::object());
  }
  EXPECT_EQ(parse_bounded_json<ordered_json>(array, 64).size(), OBJECTS);
  // The container past the limit comes after all the siblings, so the depth must still be right at
  // the 65th open level once two million objects have closed.
  EXPECT_THROW(parse_bounded_json<json>("[" + array + "," + nested(64) + "]", 64),
               JsonNestedTooDeep);

  constexpr int NAMES = 300'000;
  std::string object = "{";
  // Counting down puts k300000 first and k1 last, the reverse of their numbers, so an ordered_json
  // that sorted its names would fail the check of the first key.
  for (int i = NAMES; i > 0; --i) {
    object += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  object += "\"k1\":0}";  // repeats the last name
  const ordered_json named = parse_bounded_json<ordered_json>(object, 64);
  // The repeated k1 adds no member. It keeps its place at the end and takes the later value, which
  // is why back() is 0 and not 1.
  ASSERT_EQ(named.size(), static_cast<std::size_t>(NAMES));
  EXPECT_EQ(named.begin().key(), "k300000");
  EXPECT_EQ(named.back(), 0);
  EXPECT_EQ(parse_bounded_json<json>(object, 64)["k2"], 2);
}

}  // namespace
}  // namespace ostrivane
