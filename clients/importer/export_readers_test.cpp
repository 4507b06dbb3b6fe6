// The export readers against small fixture exports written from the published structure of each
// format (testdata/), and the rules they share: canonical URLs, ISO times, turn text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "importer/byte_source.h"
#include "importer/export_record.h"
#include "importer/export_stream.h"
#include "importer/gemini_conversations.h"
#include "importer/html_text.h"
#include "importer/iso_time.h"
#include "importer/platform_table.h"
#include "importer/turn_text.h"

namespace ostrivane::importer {
namespace {

using ::testing::HasSubstr;

// Each record of a fixture file: the conversation or activity read from it, or the reason it was
// refused.
struct ReadRecord {
  std::string position;
  std::variant<ChatLog, GeminiActivity, std::string> result;
};

std::vector<ReadRecord> read_all(const std::string& name) {
  ExportFile file(std::string(OSTRIVANE_IMPORTER_TESTDATA) + "/" + name);
  const std::unique_ptr<ByteSource> source = file.open(0);
  ExportStream stream(*source);
  std::vector<ReadRecord> records;
  while (std::optional<ExportItem> item = stream.next()) {
    try {
      ExportRecord record = read_export_record(item->text, PlatformTable::builtin());
      if (ChatLog* conversation = std::get_if<ChatLog>(&record)) {
        records.push_back({item->position, std::move(*conversation)});
      } else {
        records.push_back({item->position, std::get<GeminiActivity>(std::move(record))});
      }
    } catch (const MalformedConversation& error) {
      records.push_back({item->position, std::string(error.what())});
    }
  }
  return records;
}

// Why the record is refused, or "(read)" when it is not.
std::string refusal(std::string_view json) {
  try {
    read_export_record(json, PlatformTable::builtin());
    return "(read)";
  } catch (const MalformedConversation& error) {
    return error.what();
  }
}

// The conversation one record holds.
ChatLog conversation_of(std::string_view json) {
  return std::get<ChatLog>(read_export_record(json, PlatformTable::builtin()));
}

TEST(ChatGptExport, ReadsTheCurrentBranchWithoutSideBranchesToolsOrHiddenMessages) {
  const std::vector<ReadRecord> records = read_all("chatgpt_conversations.json");
  ASSERT_EQ(records.size(), 3u);
  const ChatLog& trip = std::get<ChatLog>(records[0].result);
  EXPECT_EQ(trip.content,
            "User: First question about Lisbon\n\n"
            "Assistant: First answer: take the tram.\n\n"
            "User: Edited wording: what about the castle?\n[Attachment: castle.jpg]\n\n"
            "Assistant: The castle opens at nine.\n\nTickets cost 15 euros.");
  EXPECT_EQ(trip.platform, "ChatGPT");
  EXPECT_EQ(trip.title, "Trip planning");
  EXPECT_EQ(trip.url, "https://chatgpt.com/c/6761a2b3-0c4d-8000-9e1f-1234567890ab");
  EXPECT_EQ(trip.timestamp, 1718000000.5);
  EXPECT_EQ(records[0].position, "conversation 1 (byte 4)");

  // The malformed one is reported where it stands, and the one after it still reads.
  EXPECT_EQ(records[1].position, "conversation 2 (byte 4012)");
  EXPECT_THAT(std::get<std::string>(records[1].result), HasSubstr("mapping"));

  const ChatLog& bread = std::get<ChatLog>(records[2].result);
  EXPECT_EQ(bread.content,
            "User: How do sourdough starters work?\n\n"
            "Assistant: Wild yeast and lactic acid bacteria ferment the flour.");
  EXPECT_EQ(bread.title, std::nullopt);
  EXPECT_EQ(bread.timestamp, 1700000000.0);  // no update_time: the creation time
}

TEST(ChatGptExport, RefusesBrokenTrees) {
  const struct {
    const char* json;
    const char* reason;
  } CASES[] = {
      {R"({"mapping": {}, "current_node": "x", "id": "a"})", "current_node"},
      {R"({"mapping": {"x": {"parent": "y"}, "y": {"parent": "x"}}, "current_node": "x", "id": "a"})", "loops"},
      {R"({"mapping": {"x": {"parent": "gone"}}, "current_node": "x", "id": "a"})", "parent"},
      {R"({"mapping": {"x": {"parent": null, "message": {"author": {"role": "user"},
          "content": {"content_type": "text", "parts": ["hi"]}}}}, "current_node": "x", "id": "a/../b"})",
       "id"},
      {R"({"mapping": {"x": {"parent": null, "message": null}}, "current_node": "x", "id": "a"})",
       "no user or assistant"},
  };
  for (const auto& c : CASES) EXPECT_THAT(refusal(c.json), HasSubstr(c.reason)) << c.json;
}

TEST(ClaudeExport, ReadsTextBlocksNamesAttachmentsAndFollowsTheCurrentLeaf) {
  const std::vector<ReadRecord> records = read_all("claude_conversations.json");
  ASSERT_EQ(records.size(), 3u);
  const ChatLog& rust = std::get<ChatLog>(records[0].result);
  EXPECT_EQ(rust.content,
            "User: Why does the borrow checker complain here?\n[Attachment: main.rs]\n\n"
            "Assistant: The reference outlives its owner.\n\nMove the value into the outer scope.");
  EXPECT_EQ(rust.platform, "Claude");
  EXPECT_EQ(rust.title, "Rust lifetimes");
  EXPECT_EQ(rust.url, "https://claude.ai/chat/0f8e7d6c-5b4a-4392-8170-abcdefabcdef");
  EXPECT_EQ(rust.timestamp, 1718001000.5);

  const ChatLog& prime = std::get<ChatLog>(records[1].result);
  EXPECT_EQ(prime.content, "User: Name a prime number\n\nAssistant: Seven");
  EXPECT_EQ(prime.title, std::nullopt);
  EXPECT_EQ(prime.timestamp, 1704164700.0);

  EXPECT_THAT(std::get<std::string>(records[2].result), HasSubstr("ISO 8601"));
}

TEST(JsonLines, ReadsRecordsAndReportsABrokenLineByNumber) {
  const std::vector<ReadRecord> records = read_all("records.jsonl");
  ASSERT_EQ(records.size(), 4u);
  const ChatLog& old_host = std::get<ChatLog>(records[0].result);
  EXPECT_EQ(old_host.url, "https://chatgpt.com/c/abc-123");
  EXPECT_EQ(old_host.timestamp, 1650000000.0);
  EXPECT_EQ(old_host.content, "User: hi\n\nAssistant: hello");
  EXPECT_EQ(records[1].position, "line 3");
  const ChatLog& gemini = std::get<ChatLog>(records[1].result);
  EXPECT_EQ(gemini.url, "https://gemini.google.com/app/9f8e7d6c5b4a");
  EXPECT_EQ(gemini.title, std::nullopt);
  EXPECT_EQ(gemini.timestamp, std::nullopt);
  EXPECT_EQ(records[2].position, "line 4");
  EXPECT_THAT(std::get<std::string>(records[2].result), HasSubstr("not valid JSON"));
  const ChatLog& notes = std::get<ChatLog>(records[3].result);
  EXPECT_EQ(notes.url, "https://example.org/thread/7?x=1");  // unknown platforms keep their URL
  EXPECT_EQ(notes.timestamp, 1600000000.5);
}

TEST(JsonLines, ReadsIsoTimesAndKeepsTheUrlsOfTheServicesOwnExport) {
  const struct {
    const char* json;
    const char* url;
    double timestamp;
  } CASES[] = {
      {R"({"platform": "ChatGPT", "content": "c", "url": "https://chatgpt.com/c/a1?model=x",
          "timestamp": "2024-06-10T06:13:20Z"})",
       "https://chatgpt.com/c/a1", 1718000000},
      {R"({"platform": "ChatGPT", "content": "c", "url": "https://chatgpt.com/c/a1?model=x",
          "timestamp": "2024-06-10T08:13:20.5+02:00", "source": "ostrivane"})",
       "https://chatgpt.com/c/a1?model=x", 1718000000.5},
      {R"({"platform": "ChatGPT", "content": "c", "url": "https://chat.openai.com/c/a1",
          "timestamp": 1718000000, "source": "elsewhere"})",
       "https://chatgpt.com/c/a1", 1718000000},
  };
  for (const auto& c : CASES) {
    const ChatLog conversation = conversation_of(c.json);
    EXPECT_EQ(conversation.url, c.url) << c.json;
    EXPECT_EQ(conversation.timestamp, c.timestamp) << c.json;
  }
  for (const char* refused : {R"({"platform": "p", "content": "c", "timestamp": "yesterday"})",
                              R"({"platform": "p", "content": "c", "timestamp": true})",
                              R"({"platform": "p", "content": "c", "source": 1})"}) {
    EXPECT_THROW(read_export_record(refused, PlatformTable::builtin()), MalformedConversation) << refused;
  }
}

TEST(ExportRecord, ReadsALoneSurrogateEscapeAsTheReplacementCharacter) {
  const struct {
    const char* json;
    const char* content;
  } CASES[] = {
      {R"({"platform": "Gemini", "url": "https://gemini.google.com/app/abc", "title": "Smile \ud83d",
          "content": "User: cut \ud83d\n\nAssistant: whole \ud83d\ude00"})",
       "User: cut \xEF\xBF\xBD\n\nAssistant: whole \xF0\x9F\x98\x80"},
      {R"({"mapping": {"x": {"parent": null, "message": {"author": {"role": "user"},
          "content": {"content_type": "text", "parts": ["\ude00 first"]}}}}, "current_node": "x", "id": "a"})",
       "User: \xEF\xBF\xBD first"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(conversation_of(c.json).content, c.content);
  }
}

// Two million empty objects in one member: hours of work for a parse that scans the parent
// container whenever an object closes.
TEST(ExportRecord, ReadsAWideRecordAndRefusesItOneLevelTooDeep) {
  std::string ballast = "[";
  for (int i = 0; i < 2'000'000; ++i) ballast += "{},";
  const std::string record = R"({"platform": "Notes", "url": "https://example.org/1", )"
                             R"("content": "User: a", "ballast": )";
  const ChatLog read = conversation_of(record + ballast + "{}]}");
  EXPECT_EQ(read.content, "User: a");
  try {
    read_export_record(record + ballast + std::string(63, '[') + std::string(63, ']') + "]}",
                       PlatformTable::builtin());
    ADD_FAILURE() << "read";
  } catch (const MalformedConversation& error) {
    EXPECT_STREQ(error.what(), "nested too deeply");
  }
}

TEST(GeminiTakeout, GathersActivitiesIntoConversationsByIdAndByTime) {
  const std::vector<ReadRecord> records = read_all("gemini_my_activity.json");
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(std::get<std::string>(records[3].result), "an activity of \"Search\", not of Gemini Apps");
  EXPECT_EQ(records[7].position.substr(0, 14), "conversation 8");
  EXPECT_THAT(std::get<std::string>(records[7].result), HasSubstr("ISO 8601"));
  GeminiConversations gathered;
  for (const ReadRecord& record : records) {
    if (const GeminiActivity* activity = std::get_if<GeminiActivity>(&record.result)) gathered.add(*activity);
  }
  EXPECT_EQ(gathered.size(), 6u);  // "Used Gemini Apps" holds no prompt and no response
  const std::vector<ChatLog> conversations = gathered.take_conversations();
  ASSERT_EQ(conversations.size(), 4u);

  const ChatLog& bread = conversations[0];
  EXPECT_EQ(bread.platform, "Gemini");
  EXPECT_EQ(bread.url, "https://gemini.google.com/app/3f2a9c1d7e5b4a60");
  EXPECT_EQ(bread.title, "Knead dough by hand?");
  EXPECT_EQ(bread.timestamp, 1718010300.25);  // 2024-06-10T09:05:00.250Z, its last activity
  EXPECT_EQ(bread.content,
            "User: Knead dough by hand?\n\n"
            "Assistant: Yes: push, fold, turn.\nTen minutes is enough.\n\n"
            "User: And how long should it rest?\n\n"
            "Assistant: Let it rest for 30 minutes & then bake.");

  const ChatLog& basil = conversations[1];
  EXPECT_EQ(basil.url, "https://gemini.google.com/app/b7e41f0a92d3c855");  // from /app/c/<id>?hl=en
  EXPECT_EQ(basil.title, "How do I store fresh basil?");
  EXPECT_EQ(basil.timestamp, 1717956000.0);
  EXPECT_EQ(basil.content,
            "User: How do I store fresh basil?\n\n"
            "Assistant: Three ways:\n\n- In water, like flowers\n- Wrapped in a damp towel\n- Frozen in oil");

  // Without a conversation id: two activities ten minutes apart make one conversation...
  const ChatLog& python = conversations[2];
  EXPECT_EQ(python.url, "https://myactivity.google.com/product/gemini#2024-06-08T12:00:00.000Z");
  EXPECT_EQ(python.title, "Write a Python function that reverses a string");
  EXPECT_EQ(python.timestamp, 1717848600.0);
  EXPECT_EQ(python.content,
            "User: Write a Python function that reverses a string\n\n"
            "Assistant: Here is one:\n\n```\ndef reverse(s):\n    return s[::-1]  # <the whole string>\n```\n\n"
            "It uses a slice with step -1.\n\n"
            "User: What does s[::-1] mean?\n\n"
            "Assistant: The whole string, read backwards: `s[::-1]` \xE2\x80\x94 start, stop and step.");

  // ...and one five weeks before them another.
  const ChatLog& planets = conversations[3];
  EXPECT_EQ(planets.url, "https://myactivity.google.com/product/gemini#2024-05-01T07:30:00.000Z");
  EXPECT_EQ(planets.timestamp, 1714548600.0);
  EXPECT_EQ(planets.content,
            "User: List the planets nearest the sun\n\n"
            "Assistant: From the sun \"outwards\":\n\n1. Mercury\n  - the smallest\n2. Venus");
}

TEST(GeminiTakeout, ReadsTheDetailsFormAndCutsLongTitles) {
  const std::string prompt(100, 'a');
  ExportRecord record = read_export_record(
      R"({"header": "Gemini", "title": "Used Gemini Apps", "time": "2024-02-17T22:05:10.123Z",
          "titleUrl": "https://gemini.google.com/u/1/app/0a1b2c",
          "products": ["Gemini Apps"], "details": [{"name": "Request", "value": ")" + prompt + R"("},
          {"name": "Response", "value": "plain <text> &amp; kept"}]})",
      PlatformTable::builtin());
  GeminiConversations gathered;
  gathered.add(std::get<GeminiActivity>(std::move(record)));
  const std::vector<ChatLog> conversations = gathered.take_conversations();
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0].url, "https://gemini.google.com/app/0a1b2c");
  EXPECT_EQ(conversations[0].title, std::string(80, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(conversations[0].content, "User: " + prompt + "\n\nAssistant: plain <text> &amp; kept");
}

TEST(GrokExport, ReadsTheCurrentBranchOfEachConversation) {
  const std::vector<ReadRecord> records = read_all("prod-grok-backend.json");
  ASSERT_EQ(records.size(), 3u);
  const ChatLog& tides = std::get<ChatLog>(records[0].result);
  EXPECT_EQ(tides.platform, "Grok");
  EXPECT_EQ(tides.url, "https://grok.com/c/5b1f8a2e-3c4d-4e5f-9a0b-1c2d3e4f5a6b");
  EXPECT_EQ(tides.title, "Tide times");
  EXPECT_EQ(tides.timestamp, 1736071500.0);  // its last response, after its modify_time
  EXPECT_EQ(tides.content,
            "User: Why are there two tides a day?\n\n"
            "Assistant: Earth turns under two bulges of water.\n\n"
            "User: Is the moon the main cause?\n\n"
            "Assistant: Yes; the sun adds about half as much.");
  EXPECT_EQ(records[0].position.substr(0, 14), "conversation 1");

  const ChatLog& hello = std::get<ChatLog>(records[1].result);
  EXPECT_EQ(hello.url, "https://grok.com/c/a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(hello.title, std::nullopt);
  EXPECT_EQ(hello.timestamp, 1738396806.5);
  EXPECT_EQ(hello.content, "User: Hello Grok\n\nAssistant: Hello! How can I help?");

  EXPECT_THAT(std::get<std::string>(records[2].result), HasSubstr("id"));
}

TEST(GrokExport, RefusesWhatItCannotRead) {
  const struct {
    const char* json;
    const char* reason;
  } CASES[] = {
      {R"({"conversation": [], "responses": []})", "\"conversation\""},
      {R"({"conversation": {"id": "a"}, "responses": {}})", "\"responses\""},
      {R"({"conversation": {"id": "a"}, "responses": [{"sender": "system", "message": "x"}]})", "no human"},
      {R"({"conversation": {"id": "a", "create_time": 5}, "responses": []})", "not a time"},
      {R"({"conversation": {"id": "a"}, "responses": [{"sender": "human", "message": "x",
          "create_time": {"$date": {"$numberLong": "12x"}}}]})", "milliseconds"},
      {R"({"conversation": {"id": "a"}, "responses": [{"_id": "p", "parent_response_id": "q", "sender": "human"},
          {"_id": "q", "parent_response_id": "p", "sender": "human"}]})", "loop"},
  };
  for (const auto& c : CASES) EXPECT_THAT(refusal(c.json), HasSubstr(c.reason)) << c.json;
}

TEST(ExportRecord, NamesARecordOfNoKnownShape) {
  for (const char* unknown : {R"({"kind": "notes"})", "[1, 2]", "{\"a\": "}) {
    EXPECT_THROW(read_export_record(unknown, PlatformTable::builtin()), UnknownRecord) << unknown;
  }
  // A known shape that its reader refuses is not unknown.
  try {
    read_export_record(R"({"chat_messages": 1})", PlatformTable::builtin());
    ADD_FAILURE();
  } catch (const UnknownRecord&) {
    ADD_FAILURE();
  } catch (const MalformedConversation&) {
  }
}

TEST(HtmlText, ReadsTextAsTheReaderSeesIt) {
  const struct {
    const char* html;
    const char* text;
  } CASES[] = {
      {"<p>One</p><p>Two<br/>lines</p>", "One\n\nTwo\nlines"},
      {"  spread \n\t out  ", "spread out"},
      {"&amp;&lt;&gt;&quot;&apos;&#39;&#x41;&#66;&nbsp;x", "&<>\"''AB x"},
      {"&#x1F600; &#0; &#xD800; &#99999999999; &bogus; &amp &", "\xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD &bogus; &amp &"},
      {"a < b and c > d, <3", "a < b and c > d, <3"},
      {"<p>cut <b", "cut <b"},
      {"x<!-- gone -->y<!-- never closed", "xy"},
      {"<style>p {}</style><SCRIPT>if (a < b) x();</Script>seen", "seen"},
      {"<h1>Title</h1>text", "Title\n\ntext"},
      {"<ul><li>a</li><li>b<ol><li>c</li><li>d</li></ol></li></ul>after", "- a\n- b\n  1. c\n  2. d\n\nafter"},
      {"<li>loose</li>", "- loose"},
      {"use <code>x &lt; y</code> here", "use `x < y` here"},
      {"<pre>\n  keep   this\n\n  too</pre>after", "```\n  keep   this\n\n  too\n```\n\nafter"},
      {"<table><tr><th>a</th><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"</ol></li></pre></p>stray closings", "stray closings"},
      {"<!DOCTYPE html><?xml?>x", "x"},
      {"", ""},
  };
  for (const auto& c : CASES) EXPECT_EQ(html_text(c.html), c.text) << c.html;
}

// Inputs that would cost a search to the end of the text at every step if the reader searched
// again instead of remembering.
TEST(HtmlText, StaysLinearOnUnclosedTagsAndDeepLists) {
  EXPECT_EQ(html_text(std::string(1'000'000, '<')), std::string(1'000'000, '<'));
  std::string lists;
  for (int i = 0; i < 100'000; ++i) lists += "<ul><li>";
  lists += "x";
  EXPECT_EQ(html_text(lists), std::string(30, ' ') + "- x");
  std::string comments;
  for (int i = 0; i < 100'000; ++i) comments += "<!-- a -->&amp";
  EXPECT_EQ(html_text(comments).size(), 400'000u);
}

TEST(PlatformTable, CanonicalUrls) {
  const struct {
    const char* url;
    const char* canonical;
  } CASES[] = {
      {"https://chatgpt.com/c/6761a2b3-0c4d", "https://chatgpt.com/c/6761a2b3-0c4d"},
      {"https://chat.openai.com/c/6761a2b3-0c4d?model=gpt-4", "https://chatgpt.com/c/6761a2b3-0c4d"},
      {"https://ChatGPT.com:443/g/g-abc-helper/c/6761a2b3-0c4d#end", "https://chatgpt.com/c/6761a2b3-0c4d"},
      {"https://chatgpt.com/g/g-p-67aa-project/c/6761a2b3-0c4d/", "https://chatgpt.com/c/6761a2b3-0c4d"},
      {"https://claude.ai/chat/0f8e7d6c-5b4a?x=1", "https://claude.ai/chat/0f8e7d6c-5b4a"},
      {"https://claude.ai/project/p-1/chat/0f8e7d6c", "https://claude.ai/chat/0f8e7d6c"},
      {"https://gemini.google.com/app/9f8e7d6c5b4a", "https://gemini.google.com/app/9f8e7d6c5b4a"},
      {"https://gemini.google.com/gem/coding-partner/9f8e7d6c5b4a", "https://gemini.google.com/app/9f8e7d6c5b4a"},
      {"https://bard.google.com/chat/9f8e7d6c5b4a", "https://gemini.google.com/app/9f8e7d6c5b4a"},
      {"https://gemini.google.com/app/c/9f8e7d6c5b4a?hl=de", "https://gemini.google.com/app/9f8e7d6c5b4a"},
      {"https://grok.com/c/5b1f8a2e-3c4d", "https://grok.com/c/5b1f8a2e-3c4d"},
      {"https://www.grok.com/chat/5b1f8a2e-3c4d?rid=1", "https://grok.com/c/5b1f8a2e-3c4d"},
      // Not a conversation, or not a known platform: unchanged.
      {"https://chatgpt.com/", "https://chatgpt.com/"},
      {"https://chatgpt.com/share/6761a2b3", "https://chatgpt.com/share/6761a2b3"},
      {"https://claude.ai.evil.example/chat/0f8e", "https://claude.ai.evil.example/chat/0f8e"},
      {"ftp://claude.ai/chat/0f8e", "ftp://claude.ai/chat/0f8e"},
      {"not a url", "not a url"},
  };
  for (const auto& c : CASES) EXPECT_EQ(PlatformTable::builtin().canonical_url(c.url), c.canonical) << c.url;
}

TEST(IsoTime, ReadsExportDatesAndRefusesOthers) {
  EXPECT_EQ(parse_iso_time("2000-02-29T23:59:59Z"), 951868799.0);
  EXPECT_EQ(parse_iso_time("2000-03-01T01:59:59+02:00"), 951868799.0);
  EXPECT_EQ(parse_iso_time("2000-02-29 23:59:59.25"), 951868799.25);
  EXPECT_EQ(parse_iso_time("1969-12-31T23:00:00Z"), -3600.0);
  for (const char* bad : {"", "2001-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01",
                          "2024-01-01T00:00:00Zjunk", "2024-01-01T00:00:00.Z", "2024-01-01T24:00:00Z"}) {
    EXPECT_THROW(parse_iso_time(bad), MalformedConversation) << bad;
  }
}

TEST(TurnText, MergesASpeakersConsecutiveMessagesAndDropsEmptyOnes) {
  TurnText text;
  text.add(Speaker::ASSISTANT, "  \n");
  text.add(Speaker::USER, "  question \n");
  text.add(Speaker::USER, "", {"a.pdf", "b.png"});
  text.add(Speaker::ASSISTANT, "answer");
  EXPECT_EQ(text.text(), "User: question\n\n[Attachment: a.pdf]\n[Attachment: b.png]\n\nAssistant: answer");
}

// A stream over an in-memory text.
class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size() - at_);
    text_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }
  std::uint64_t size() const override { return text_.size(); }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

TEST(ExportStream, SplitsArraysWhateverTheStringsHoldAndRefusesCutOffFiles) {
  TextSource source("\xEF\xBB\xBF [ {\"a\": \"]},[\\\"\"} , {\"b\": [1, {}]}, 7 ]");
  ExportStream stream(source);
  std::vector<std::string> texts;
  while (std::optional<ExportItem> item = stream.next()) texts.push_back(item->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"{\"a\": \"]},[\\\"\"}", "{\"b\": [1, {}]}", "7"}));

  for (const char* cut : {"[{\"a\": 1}, {\"b\": ", "[{\"a\": 1}", "[{\"a\": \"]", "{\"conversations\": [{}"}) {
    TextSource cut_source(cut);
    ExportStream cut_stream(cut_source);
    EXPECT_THROW(while (cut_stream.next()) {}, ExportError) << cut;
  }
}

// The object of a Grok export has its records in its member "conversations", whatever member
// comes first; any other object opens a JSON Lines file, read from its first byte.
TEST(ExportStream, FindsTheConversationsMemberOrReadsTheObjectsAsLines) {
  const struct {
    const char* text;
    std::vector<std::string> records;
    std::vector<std::string> positions;
  } CASES[] = {
      {"{\"projects\": [{\"conversations\": [1]}], \"n\": \"conversations\",\n \"conversations\" : [{\"a\": 1}, {}], \"tasks\": [}",
       {"{\"a\": 1}", "{}"}, {"conversation 1 (byte 81)", "conversation 2 (byte 91)"}},
      {"\n{\"platform\": \"p\", \"conversations\": 1}\n{\"b\": 2}\n",
       {"{\"platform\": \"p\", \"conversations\": 1}", "{\"b\": 2}"}, {"line 2", "line 3"}},
      {"{\"a\": \"cut\n{\"b\": [\"conversations\", 1]}", {"{\"a\": \"cut", "{\"b\": [\"conversations\", 1]}"},
       {"line 1", "line 2"}},
      {"{\"a\": 1", {"{\"a\": 1"}, {"line 1"}},
  };
  for (const auto& c : CASES) {
    TextSource source(c.text);
    ExportStream stream(source);
    std::vector<std::string> records;
    std::vector<std::string> positions;
    while (std::optional<ExportItem> item = stream.next()) {
      records.push_back(item->text);
      positions.push_back(item->position);
    }
    EXPECT_EQ(records, c.records) << c.text;
    EXPECT_EQ(positions, c.positions) << c.text;
  }
}

}  // namespace
}  // namespace ostrivane::importer
