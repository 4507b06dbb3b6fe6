#include "api/chat_json.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/code_points.h"

namespace ostrivane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json distance_json(const std::optional<double>& distance) {
  return distance ? ordered_json(*distance) : ordered_json();
}

// The members every form by id opens a conversation with.
ordered_json chat_by_id_json(const ChatResult& chat) {
  ordered_json object;
  object["id"] = chat.id;
  object["title"] = chat.title;
  object["platform"] = chat.platform;
  object["url"] = chat.url;
  object["timestamp"] = chat.timestamp;
  object["summary"] = chat.summary;
  return object;
}

const json& member(const json& object, const char* name) {
  const auto found = object.is_object() ? object.find(name) : object.end();
  if (found == object.end()) {
    throw MalformedChatJson(std::string("expected a JSON object with \"") + name + "\"");
  }
  return *found;
}

[[noreturn]] void refuse(const char* name, const char* what) {
  throw MalformedChatJson(std::string("the \"") + name + "\" of a conversation is not " + what);
}

std::string text(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_string()) refuse(name, "a string");
  return value.get<std::string>();
}

double number(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_number()) refuse(name, "a number");
  return value.get<double>();
}

std::optional<double> number_or_null(const json& object, const char* name) {
  const json& value = member(object, name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) refuse(name, "a number or null");
  return value.get<double>();
}

bool flag(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_boolean()) refuse(name, "true or false");
  return value.get<bool>();
}

constexpr std::pair<search::MatchKind, const char*> MATCH_KINDS[] = {
    {search::MatchKind::words, "words"},
    {search::MatchKind::meaning, "meaning"},
    {search::MatchKind::both, "both"}};

search::MatchKind decode_match_kind(const std::string& name) {
  for (const auto& [value, known] : MATCH_KINDS) {
    if (name == known) return value;
  }
  refuse("matched", "\"words\", \"meaning\" or \"both\"");
}

std::size_t position(const json& object, const char* name) {
  const json& value = member(object, name);
  if (value.is_number_unsigned()) return value.get<std::size_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(value.get<std::int64_t>());
  }
  refuse(name, "a non-negative integer");
}

search::Passage decode_passage(const json& object) {
  search::Passage passage;
  passage.start = position(object, "start");
  passage.end = position(object, "end");
  passage.text = text(object, "text");
  const json& terms = member(object, "terms");
  if (!terms.is_array()) refuse("terms", "an array");
  passage.terms.reserve(terms.size());
  for (const json& term : terms) {
    if (!term.is_string()) refuse("terms", "an array of strings");
    passage.terms.push_back(term.get<std::string>());
  }
  return passage;
}

ChatResult decode_chat_by_id(const json& value) {
  ChatResult chat;
  chat.id = text(value, "id");
  chat.title = text(value, "title");
  chat.platform = text(value, "platform");
  chat.url = text(value, "url");
  chat.timestamp = number(value, "timestamp");
  chat.summary = text(value, "summary");
  return chat;
}

}  // namespace

const char* match_kind_name(search::MatchKind kind) {
  for (const auto& [value, name] : MATCH_KINDS) {
    if (value == kind) return name;
  }
  return "meaning";
}

ordered_json recent_result_json(const ChatResult& chat) {
  ordered_json object;
  object["content"] = chat.content;
  object["platform"] = chat.platform;
  object["title"] = chat.title;
  object["timestamp"] = chat.timestamp;
  object["url"] = chat.url;
  object["summary"] = chat.summary;
  return object;
}

ordered_json search_result_json(const ChatResult& chat) {
  ordered_json object = recent_result_json(chat);
  object["distance"] = distance_json(chat.distance);
  return object;
}

ordered_json chat_entry_json(const ChatResult& chat) {
  ordered_json object = chat_by_id_json(chat);
  object["length"] = count_code_points(chat.content);
  return object;
}

ordered_json chat_json(const ChatResult& chat) {
  ordered_json object = chat_by_id_json(chat);
  object["content"] = chat.content;
  return object;
}

ordered_json found_chat_json(const FoundChat& found) {
  ordered_json object = chat_entry_json(found.chat);
  object["distance"] = distance_json(found.chat.distance);
  object["passage"] = {{"start", found.passage.start},
                       {"end", found.passage.end},
                       {"text", found.passage.text},
                       {"terms", found.passage.terms}};
  object["matched"] = match_kind_name(found.matched);
  object["weak"] = found.weak;
  return object;
}

ordered_json export_line_json(const ChatResult& chat) {
  ordered_json line;
  line["platform"] = chat.platform;
  line["title"] = chat.title;
  line["url"] = chat.url.empty() ? ordered_json() : ordered_json(chat.url);
  line["content"] = chat.content;
  line["timestamp"] = chat.timestamp;
  line["source"] = "ostrivane";
  return line;
}

ChatResult decode_recent_result(const json& value) {
  ChatResult chat;
  chat.content = text(value, "content");
  chat.platform = text(value, "platform");
  chat.title = text(value, "title");
  chat.timestamp = number(value, "timestamp");
  chat.url = text(value, "url");
  chat.summary = text(value, "summary");
  return chat;
}

ChatResult decode_search_result(const json& value) {
  ChatResult chat = decode_recent_result(value);
  chat.distance = number_or_null(value, "distance");
  return chat;
}

ChatResult decode_chat_entry(const json& value) { return decode_chat_by_id(value); }

ChatResult decode_chat(const json& value) {
  ChatResult chat = decode_chat_by_id(value);
  chat.content = text(value, "content");
  return chat;
}

FoundChat decode_found_chat(const json& value) {
  FoundChat found{decode_chat_by_id(value), {}};
  found.chat.distance = number_or_null(value, "distance");
  found.passage = decode_passage(member(value, "passage"));
  found.matched = decode_match_kind(text(value, "matched"));
  found.weak = flag(value, "weak");
  return found;
}

}  // namespace ostrivane
