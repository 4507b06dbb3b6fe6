#include "cli/tables.h"

#include <gtest/gtest.h>

#include "cli/service_client.h"
#include "cli/terminal_text.h"

namespace ostrivane::cli {
namespace {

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

TEST(TerminalText, ColumnsAndDates) {
  EXPECT_EQ(column("café", 6), "café  ");
  EXPECT_EQ(column("Sourdough starter", 10), "Sourdough…");
  EXPECT_EQ(utc_date(1700000000.75), "2023-11-14");
  EXPECT_EQ(utc_date_time(1700000000), "2023-11-14 22:13 UTC");
}

TEST(Tables, SearchRowsThenTheirPassagesOrSummaries) {
  const json answer = json::parse(R"({"results": [
    {"id": "5c1e", "title": "Rye", "platform": "claude", "timestamp": 1700000000,
     "summary": "unused", "passage": {"start": 0, "end": 9, "text": "rye bread", "terms": ["rye"]}},
    {"id": "77ab", "title": "Sourdough starter", "platform": "chatgpt", "timestamp": 946684800,
     "summary": "Feed it\ndaily."}]})");
  EXPECT_EQ(search_table(answer, true),
            "1  2023-11-14  claude   Rye                5c1e\n"
            "    \x1b[1mrye\x1b[22m bread\n"
            "2  2000-01-01  chatgpt  Sourdough starter  77ab\n"
            "    Feed it daily.\n");
  EXPECT_EQ(search_table(json::parse(R"({"results": []})"), false), "No conversation matches.\n");
  EXPECT_THROW(search_table(json::parse(R"({"detail": "x"})"), false), ServiceFailed);
}

TEST(Tables, RecentAndOneConversation) {
  EXPECT_EQ(recent_table(json::parse(R"({"chats": [{"id": "a1", "title": "T", "platform": "gemini",
                                          "timestamp": 1700000000}], "total": 7, "next": "x"})")),
            "1  2023-11-14  gemini  T  a1\nThe 1 newest of 7 stored conversations.\n");
  EXPECT_EQ(chat_page(json::parse(R"({"id": "a1", "title": "T", "platform": "gemini",
                                      "url": "https://g/1", "timestamp": 1700000000,
                                      "summary": "s", "content": "User: hi\r\n\r\nAssistant: yo"})")),
            "Title:    T\nPlatform: gemini\nDate:     2023-11-14 22:13 UTC\nURL:      https://g/1\n"
            "Id:       a1\n\nUser: hi\n\nAssistant: yo\n");
}

}  // namespace
}  // namespace ostrivane::cli
