#include "importer/json_lines_record.h"

#include <cmath>
#include <string>

#include "importer/iso_time.h"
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

ChatLog json_lines_conversation(const json& object, const PlatformTable& platforms) {
  ChatLog conversation;
  conversation.platform = required_text(object, "platform");
  conversation.content = required_text(object, "content");
  conversation.title = optional_text(object, "title");
  conversation.url = optional_text(object, "url");
  // The service's own export names each conversation by the URL it stored, which is the one to
  // restore even where it is not the platform's canonical form.
  const bool exported = optional_text(object, "source") == EXPORT_SOURCE;
  if (conversation.url && !exported) conversation.url = platforms.canonical_url(*conversation.url);
  if (const json* timestamp = member(object, "timestamp"); timestamp && !timestamp->is_null()) {
    if (timestamp->is_string()) {
      conversation.timestamp = parse_iso_time(timestamp->get_ref<const std::string&>());
    } else if (timestamp->is_number() && std::isfinite(timestamp->get<double>())) {
      conversation.timestamp = timestamp->get<double>();
    } else {
      throw MalformedConversation("\"timestamp\" is neither a number of seconds nor an ISO 8601 time");
    }
  }
  return conversation;
}

}  // namespace ostrivane::importer
