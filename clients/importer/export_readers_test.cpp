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
#include "importer/iso_time.h"
#include "importer/platform_table.h"
#include "importer/turn_text.h"

namespace ostrivane::importer {
namespace {

using ::testing::HasSubstr;

// Each record of a fixture file: the conversation read from it, or the reason it was refused.
struct ReadRecord {
  std::string position;
  std::variant<ChatLog, std::string> result;
};

std::vector<ReadRecord> read_all(const std::string& name) {
  ExportFile file(std::string(OSTRIVANE_IMPORTER_TESTDATA) + "/" + name);
  const std::unique_ptr<ByteSource> source = file.open(0);
  ExportStream stream(*source);
  std::vector<ReadRecord> records;
  while (std::optional<ExportItem> item = stream.next()) {
    try {
      records.push_back({item->position, read_export_record(item->text, PlatformTable::builtin())});
    } catch (const MalformedConversation& error) {
      records.push_back({item->position, std::string(error.what())});
    }
  }
  return records;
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
  for (const auto& c : CASES) {
    try {
      read_export_record(c.json, PlatformTable::builtin());
      ADD_FAILURE() << c.json;
    } catch (const MalformedConversation& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason)) << c.json;
    }
  }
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
    const ChatLog conversation = read_export_record(c.json, PlatformTable::builtin());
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
    EXPECT_EQ(read_export_record(c.json, PlatformTable::builtin()).content, c.content);
  }
}

// Two million empty objects in one member: hours of work for a parse that scans the parent
// container whenever an object closes.
TEST(ExportRecord, ReadsAWideRecordAndRefusesItOneLevelTooDeep) {
  std::string ballast = "[";
  for (int i = 0; i < 2'000'000; ++i) ballast += "{},";
  const std::string record = R"({"platform": "Notes", "url": "https://example.org/1", )"
                             R"("content": "User: a", "ballast": )";
  const ChatLog read = read_export_record(record + ballast + "{}]}", PlatformTable::builtin());
  EXPECT_EQ(read.content, "User: a");
  try {
    read_export_record(record + ballast + std::string(63, '[') + std::string(63, ']') + "]}",
                       PlatformTable::builtin());
    ADD_FAILURE() << "read";
  } catch (const MalformedConversation& error) {
    EXPECT_STREQ(error.what(), "nested too deeply");
  }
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

  for (const char* cut : {"[{\"a\": 1}, {\"b\": ", "[{\"a\": 1}", "[{\"a\": \"]"}) {
    TextSource cut_source(cut);
    ExportStream cut_stream(cut_source);
    EXPECT_THROW(while (cut_stream.next()) {}, ExportError) << cut;
  }
}

}  // namespace
}  // namespace ostrivane::importer
