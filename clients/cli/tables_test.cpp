#include "cli/tables.h"

#include <gtest/gtest.h>

#include "cli/terminal_text.h"
#include "service_client/chat_answers.h"
#include "service_client/service_errors.h"

namespace ostrivane::cli {
namespace {

using client::read_chat;
using client::read_chat_listing;
using client::read_found_chats;
using nlohmann::json;

TEST(TerminalText, ControlCharactersNeverReachTheTerminal) {
  struct Case {
    std::string text;
    bool one_line;
    std::string printed;
  } cases[] = {
      {"plain café", true, "plain café"},
      {"a\nb\tc\r\nd", true, "a b c  d"},
      {"a\nb\tc\r\nd", false, "a\nb\tc\nd"},
      {"\x1b]0;owned\x07title", true, "\uFFFD]0;owned\uFFFDtitle"},
      {"\x7f and \xC2\x9B" "31m and \xC2\xA0", false, "\uFFFD and \uFFFD31m and \xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text, c.one_line), c.printed) << c.text;
}

TEST(TerminalText, TermsAreBoldWhereTheyStandWhole) {
  const std::vector<std::string> terms = {"bread", "Bread", "rye bread", "日本"};
  EXPECT_EQ(highlighted("Bread: rye bread, breadth.\n日本語", terms, true),
            "\x1b[1mBread\x1b[22m: \x1b[1mrye bread\x1b[22m, breadth. \x1b[1m日本\x1b[22m語");
  EXPECT_EQ(highlighted("Bread\x1b[2J", terms, false), "Bread\uFFFD[2J");
}

TEST(TerminalText, WidthsCountTheColumnsATerminalGives) {
  const struct {
    std::string text;
    std::size_t width;
  } cases[] = {
      {"bread", 5},
      {"日本語", 6},             // East Asian Wide
      {"ＦＵＬＬ", 8},           // Fullwidth forms
      {"ｱｲ", 2},                 // Halfwidth katakana
      {"🎉 party", 8},           // an emoji is wide
      {"cafe\u0301", 4},         // a combining acute accent takes no column
      {"\u20DD\u0300", 0},       // enclosing and combining marks alone
      {"a\u200Db", 2},           // a zero-width joiner
      {"a\u00ADb", 3},           // the soft hyphen shows as a hyphen
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(TerminalText, ColumnsAndDates) {
  const struct {
    std::string text;
    std::size_t width;
    std::string cell;
  } cases[] = {
      {"café", 6, "café  "},
      {"Sourdough starter", 10, "Sourdough…"},
      {"日本語", 6, "日本語"},
      {"日本語", 8, "日本語  "},
      {"日本語の本", 6, "日本… "},             // the third wide one would pass the ellipsis
      {"日本語の本", 7, "日本語…"},
      {"cafe\u0301 noir", 5, "cafe\u0301…"},   // the accent stays with its letter
      {"cafe\u0301", 4, "cafe\u0301"},
      {"日", 1, "…"},
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column(c.text, c.width), c.cell) << c.text << " in " << c.width;
  }
  EXPECT_EQ(utc_date(1700000000.75), "2023-11-14");
  EXPECT_EQ(utc_date_time(1700000000), "2023-11-14 22:13 UTC");
}

TEST(Tables, SearchRowsThenTheirPassagesOrSummaries) {
  const json answer = json::parse(R"({"results": [
    {"id": "5c1e", "title": "Rye", "platform": "claude", "url": "", "timestamp": 1700000000,
     "summary": "unused", "length": 9, "distance": 0.25,
     "passage": {"start": 0, "end": 9, "text": "rye bread", "terms": ["rye"]},
     "matched": "both", "weak": false},
    {"id": "77ab", "title": "Sourdough starter", "platform": "chatgpt", "url": "",
     "timestamp": 946684800, "summary": "Feed it\ndaily.", "length": 20, "distance": null,
     "passage": {"start": 0, "end": 0, "text": "", "terms": []},
     "matched": "meaning", "weak": true}]})");
  EXPECT_EQ(search_table(read_found_chats(answer), true),
            "1  2023-11-14  claude   Rye                5c1e\n"
            "    \x1b[1mrye\x1b[22m bread\n"
            "2  2000-01-01  chatgpt  Sourdough starter  77ab\n"
            "    (weak match) Feed it daily.\n");
  EXPECT_EQ(search_table(read_found_chats(json::parse(R"({"results": []})")), false),
            "No conversation matches.\n");
  EXPECT_THROW(search_table(read_found_chats(json::parse(R"({"detail": "x"})")), false),
               client::ServiceFailed);
}

TEST(Tables, RecentAndOneConversation) {
  EXPECT_EQ(recent_table(read_chat_listing(json::parse(
                R"({"chats": [{"id": "a1", "title": "T", "platform": "gemini", "url": "",
                               "timestamp": 1700000000, "summary": "", "length": 3}],
                    "total": 7, "next": "x"})"))),
            "1  2023-11-14  gemini  T  a1\nThe newest of 7 stored conversations.\n");
  EXPECT_EQ(recent_table(read_chat_listing(json::parse(
                R"({"chats": [{"id": "a1", "title": "T", "platform": "gemini", "url": "",
                               "timestamp": 1700000000, "summary": "", "length": 3}],
                    "total": 1, "next": null})"))),
            "1  2023-11-14  gemini  T  a1\nThe 1 stored conversation.\n");
  EXPECT_EQ(chat_page(read_chat(json::parse(R"({"id": "a1", "title": "T", "platform": "gemini",
                                      "url": "https://g/1", "timestamp": 1700000000,
                                      "summary": "s", "content": "User: hi\r\n\r\nAssistant: yo"})"))),
            "Title:    T\nPlatform: gemini\nDate:     2023-11-14 22:13 UTC\nURL:      https://g/1\n"
            "Id:       a1\n\nUser: hi\n\nAssistant: yo\n");
}

TEST(Tables, AnUnknownPlatformIsToldWithTheStoredOnesInTheirNumber) {
  const struct {
    client::UnknownPlatforms report;
    std::string sentence;
  } cases[] = {
      {{{"gemni"}, {"ChatGPT"}},
       "No stored conversation is from \"gemni\"; stored platform: ChatGPT."},
      {{{"gemni", "bard"}, {"ChatGPT", "Claude"}},
       "No stored conversation is from \"gemni\" or \"bard\"; stored platforms: ChatGPT, Claude."},
      {{{"gemni"}, {}}, "No stored conversation is from \"gemni\"; no conversation is stored yet."},
  };
  for (const auto& c : cases) EXPECT_EQ(client::unknown_platforms_sentence(c.report), c.sentence);
}

TEST(Tables, ColumnsAlignByTheirWidthOnTheTerminal) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "面";
  const json answer = {
      {"chats",
       {{{"id", "a1"}, {"title", "如何烤面包"}, {"platform", "克劳德"}, {"url", ""},
         {"timestamp", 1700000000}, {"summary", ""}, {"length", 3}},
        {{"id", "b2"}, {"title", "Cafe\u0301 notes"}, {"platform", "claude"}, {"url", ""},
         {"timestamp", 1700000000}, {"summary", ""}, {"length", 3}},
        {{"id", "c3"}, {"title", thirty}, {"platform", "ｃｈａｔｇｐｔ　ｗｅｂ"}, {"url", ""},
         {"timestamp", 1700000000}, {"summary", ""}, {"length", 3}}}},
      {"total", 3},
      {"next", nullptr}};
  EXPECT_EQ(recent_table(read_chat_listing(answer)),
            "1  2023-11-14  克劳德        如何烤面包                                          a1\n"
            "2  2023-11-14  claude        Cafe\u0301 notes                                          b2\n"
            "3  2023-11-14  ｃｈａｔｇ…   面面面面面面面面面面面面面面面面面面面面面面面面…   c3\n"
            "The 3 newest of 3 stored conversations.\n");
}

}  // namespace
}  // namespace ostrivane::cli
