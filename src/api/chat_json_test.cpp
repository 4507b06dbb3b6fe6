// The JSON forms of a conversation, byte for byte, and their decoding.
#include "api/chat_json.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrivane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A conversation with every member set, its content of 11 code points in 13 bytes.
ChatResult full_chat() {
  ChatResult chat;
  chat.id = "3f0c6a2e-8b1d-4c55-9a0e-1d2b3c4d5e6f";
  chat.content = "h\u00e9llo w\u00f6rld";
  chat.platform = "gpt";
  chat.title = "Greeting";
  chat.timestamp = 1700000000;
  chat.url = "https://chat.example/c/1";
  chat.summary = "A greeting.";
  chat.distance = 0.25;
  return chat;
}

TEST(ChatJsonTest, EachFormHasItsMembersInOrder) {
  ChatResult chat = full_chat();
  FoundChat found{chat, {1, 5, "\u00e9llo", {"\u00e9llo"}}, search::MatchKind::both, false};
  ChatResult bare = chat;
  bare.url = "";
  bare.distance.reset();
  FoundChat found_bare{bare, {0, 0, "", {}}, search::MatchKind::meaning, true};
  struct Case {
    const char* form;
    std::string dumped;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"recent", recent_result_json(chat).dump(),
       R"({"content":"h\u00e9llo w\u00f6rld","platform":"gpt","title":"Greeting",)"
       R"("timestamp":1700000000.0,"url":"https://chat.example/c/1","summary":"A greeting."})"},
      {"search", search_result_json(chat).dump(),
       R"({"content":"h\u00e9llo w\u00f6rld","platform":"gpt","title":"Greeting",)"
       R"("timestamp":1700000000.0,"url":"https://chat.example/c/1","summary":"A greeting.",)"
       R"("distance":0.25})"},
      {"search without distance", search_result_json(bare).dump(),
       R"({"content":"h\u00e9llo w\u00f6rld","platform":"gpt","title":"Greeting",)"
       R"("timestamp":1700000000.0,"url":"","summary":"A greeting.","distance":null})"},
      {"entry", chat_entry_json(chat).dump(),
       R"({"id":"3f0c6a2e-8b1d-4c55-9a0e-1d2b3c4d5e6f","title":"Greeting","platform":"gpt",)"
       R"("url":"https://chat.example/c/1","timestamp":1700000000.0,"summary":"A greeting.",)"
       R"("length":11})"},
      {"chat", chat_json(chat).dump(),
       R"({"id":"3f0c6a2e-8b1d-4c55-9a0e-1d2b3c4d5e6f","title":"Greeting","platform":"gpt",)"
       R"("url":"https://chat.example/c/1","timestamp":1700000000.0,"summary":"A greeting.",)"
       R"("content":"h\u00e9llo w\u00f6rld"})"},
      {"found", found_chat_json(found).dump(),
       R"({"id":"3f0c6a2e-8b1d-4c55-9a0e-1d2b3c4d5e6f","title":"Greeting","platform":"gpt",)"
       R"("url":"https://chat.example/c/1","timestamp":1700000000.0,"summary":"A greeting.",)"
       R"("length":11,"distance":0.25,"passage":{"start":1,"end":5,"text":"\u00e9llo",)"
       R"("terms":["\u00e9llo"]},"matched":"both","weak":false})"},
      {"found without distance", found_chat_json(found_bare).dump(),
       R"({"id":"3f0c6a2e-8b1d-4c55-9a0e-1d2b3c4d5e6f","title":"Greeting","platform":"gpt",)"
       R"("url":"","timestamp":1700000000.0,"summary":"A greeting.","length":11,)"
       R"("distance":null,"passage":{"start":0,"end":0,"text":"","terms":[]},"matched":"meaning",)"
       R"("weak":true})"},
      {"export", export_line_json(chat).dump(),
       R"({"platform":"gpt","title":"Greeting","url":"https://chat.example/c/1",)"
       R"("content":"h\u00e9llo w\u00f6rld","timestamp":1700000000.0,"source":"ostrivane"})"},
      {"export without url", export_line_json(bare).dump(),
       R"({"platform":"gpt","title":"Greeting","url":null,"content":"h\u00e9llo w\u00f6rld",)"
       R"("timestamp":1700000000.0,"source":"ostrivane"})"},
  };
  for (const Case& c : cases) {
    // The expectations spell the non-ASCII characters as escapes; the answers carry UTF-8.
    EXPECT_EQ(c.dumped, ordered_json::parse(c.expected).dump()) << c.form;
  }
}

TEST(ChatJsonTest, DecodersReadTheMembersOfTheirForm) {
  const ChatResult recent = decode_recent_result(json::parse(
      R"({"content":"text","platform":"claude","title":"T","timestamp":1.5,"url":"u",)"
      R"("summary":"s","distance":0.5})"));
  EXPECT_EQ(recent.id, "");
  EXPECT_EQ(recent.content, "text");
  EXPECT_EQ(recent.platform, "claude");
  EXPECT_EQ(recent.title, "T");
  EXPECT_EQ(recent.timestamp, 1.5);
  EXPECT_EQ(recent.url, "u");
  EXPECT_EQ(recent.summary, "s");
  EXPECT_FALSE(recent.distance);

  const ChatResult searched = decode_search_result(json::parse(
      R"({"content":"text","platform":"claude","title":"T","timestamp":2,"url":"",)"
      R"("summary":"","distance":0.5})"));
  EXPECT_EQ(searched.timestamp, 2.0);
  EXPECT_EQ(searched.distance, 0.5);
  EXPECT_FALSE(decode_search_result(json::parse(
                   R"({"content":"","platform":"","title":"","timestamp":0,"url":"",)"
                   R"("summary":"","distance":null})"))
                   .distance);

  const ChatResult entry = decode_chat_entry(json::parse(
      R"({"id":"a","title":"T","platform":"gemini","url":"u","timestamp":3,"summary":"s",)"
      R"("length":42,"extra":true})"));
  EXPECT_EQ(entry.id, "a");
  EXPECT_EQ(entry.platform, "gemini");
  EXPECT_EQ(entry.content, "");
  EXPECT_EQ(entry.timestamp, 3.0);

  const ChatResult chat = decode_chat(json::parse(
      R"({"id":"a","title":"T","platform":"gemini","url":"u","timestamp":3,"summary":"s",)"
      R"("content":"whole text"})"));
  EXPECT_EQ(chat.id, "a");
  EXPECT_EQ(chat.title, "T");
  EXPECT_EQ(chat.url, "u");
  EXPECT_EQ(chat.summary, "s");
  EXPECT_EQ(chat.content, "whole text");

  const FoundChat found = decode_found_chat(json::parse(
      R"({"id":"a","title":"T","platform":"gemini","url":"u","timestamp":3,"summary":"s",)"
      R"("length":10,"distance":0.125,"passage":{"start":2,"end":7,"text":"rye b",)"
      R"("terms":["rye","b"]},"matched":"words","weak":true})"));
  EXPECT_EQ(found.chat.id, "a");
  EXPECT_EQ(found.chat.distance, 0.125);
  EXPECT_EQ(found.passage, (search::Passage{2, 7, "rye b", {"rye", "b"}}));
  EXPECT_EQ(found.matched, search::MatchKind::words);
  EXPECT_TRUE(found.weak);
}

TEST(ChatJsonTest, DecodersRefuseWhatDoesNotFitTheirForm) {
  using Decode = std::function<void(const json&)>;
  const Decode recent = [](const json& value) { decode_recent_result(value); };
  const Decode search = [](const json& value) { decode_search_result(value); };
  const Decode entry = [](const json& value) { decode_chat_entry(value); };
  const Decode chat = [](const json& value) { decode_chat(value); };
  const Decode found = [](const json& value) { decode_found_chat(value); };
  const std::string by_id =
      R"("id":"a","title":"T","platform":"p","url":"u","timestamp":3,"summary":"s")";
  const std::string passage = R"("passage":{"start":0,"end":1,"text":"x","terms":[]})";
  struct Case {
    const char* what;
    Decode decode;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"an array", recent, "[]"},
      {"a string", entry, R"("chat")"},
      {"null", chat, "null"},
      {"no content", recent,
       R"({"platform":"p","title":"T","timestamp":1,"url":"","summary":""})"},
      {"a numeric title", recent,
       R"({"content":"c","platform":"p","title":7,"timestamp":1,"url":"","summary":""})"},
      {"a textual timestamp", entry,
       R"({"id":"a","title":"T","platform":"p","url":"u","timestamp":"3","summary":"s"})"},
      {"a null url", entry,
       R"({"id":"a","title":"T","platform":"p","url":null,"timestamp":3,"summary":"s"})"},
      {"no distance", search,
       R"({"content":"c","platform":"p","title":"T","timestamp":1,"url":"","summary":""})"},
      {"a textual distance", search,
       R"({"content":"c","platform":"p","title":"T","timestamp":1,"url":"","summary":"",)"
       R"("distance":"0.5"})"},
      {"no content by id", chat, "{" + by_id + "}"},
      {"no passage", found, "{" + by_id + R"(,"distance":0.5})"},
      {"no distance when found", found, "{" + by_id + "," + passage + "}"},
      {"a passage that is a string", found, "{" + by_id + R"(,"distance":0.5,"passage":"x"})"},
      {"a negative start", found,
       "{" + by_id + R"(,"distance":0.5,"passage":{"start":-1,"end":1,"text":"x","terms":[]}})"},
      {"a fractional end", found,
       "{" + by_id + R"(,"distance":0.5,"passage":{"start":0,"end":1.5,"text":"x","terms":[]}})"},
      {"no terms", found,
       "{" + by_id + R"(,"distance":0.5,"passage":{"start":0,"end":1,"text":"x"}})"},
      {"a numeric term", found,
       "{" + by_id + R"(,"distance":0.5,"passage":{"start":0,"end":1,"text":"x","terms":[1]}})"},
      {"no match kind", found, "{" + by_id + R"(,"distance":0.5,)" + passage + R"(,"weak":false})"},
      {"an unknown match kind", found,
       "{" + by_id + R"(,"distance":0.5,)" + passage + R"(,"matched":"title","weak":false})"},
      {"a numeric weak", found,
       "{" + by_id + R"(,"distance":0.5,)" + passage + R"(,"matched":"both","weak":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.decode(json::parse(c.body)), MalformedChatJson) << c.what;
  }
}

}  // namespace
}  // namespace ostrivane
