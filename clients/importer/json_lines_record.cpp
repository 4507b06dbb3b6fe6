#include "importer/json_lines_record.h"

#include <cmath>
#include <string>

#include "importer/json_members.h"

namespace ostrivane::importer {
namespace {

using nlohmann::json;

std::string required_text(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || !value->is_string()) {
    throw MalformedConversation(std::string("\"") + name + "\" is missing or not text");
  }
  return value->get<std::string>();
}

std::optional<std::string> optional_text(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw MalformedConversation(std::string("\"") + name + "\" is not text");
  return value->get<std::string>();
}

}  // namespace

Conversation json_lines_conversation(const json& object, const PlatformTable& platforms) {
  Conversation conversation;
  conversation.platform = required_text(object, "platform");
  conversation.content = required_text(object, "content");
  conversation.title = optional_text(object, "title");
  conversation.url = optional_text(object, "url");
  if (conversation.url) conversation.url = platforms.canonical_url(*conversation.url);
  if (const json* timestamp = member(object, "timestamp"); timestamp && !timestamp->is_null()) {
    if (!timestamp->is_number() || !std::isfinite(timestamp->get<double>())) {
      throw MalformedConversation("\"timestamp\" is not a number of seconds");
    }
    conversation.timestamp = timestamp->get<double>();
  }
  return conversation;
}

}  // namespace ostrivane::importer
