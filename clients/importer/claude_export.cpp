#include "importer/claude_export.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "importer/iso_time.h"
#include "importer/json_members.h"
#include "importer/turn_text.h"

namespace ostrivane::importer {
namespace {

using nlohmann::json;

// The messages in reading order: along the parent links from the current leaf when the export
// has them, else the array's order.
std::vector<const json*> reading_order(const json& conversation, const json& messages) {
  std::vector<const json*> order;
  const std::string leaf = text_member(conversation, "current_leaf_message_uuid");
  std::unordered_map<std::string, const json*> by_id;
  for (const json& message : messages) {
    const std::string id = text_member(message, "uuid");
    if (!id.empty()) by_id.emplace(id, &message);
  }
  if (!leaf.empty() && by_id.count(leaf) > 0) {
    for (auto it = by_id.find(leaf); it != by_id.end();
         it = by_id.find(text_member(*it->second, "parent_message_uuid"))) {
      if (order.size() >= messages.size()) throw MalformedConversation("the message tree loops");
      order.push_back(it->second);
    }
    std::reverse(order.begin(), order.end());
    return order;
  }
  for (const json& message : messages) order.push_back(&message);
  return order;
}

std::vector<std::string> attachment_names(const json& message) {
  std::vector<std::string> names;
  for (const char* list : {"attachments", "files"}) {
    const json* items = member(message, list);
    if (!items || !items->is_array()) continue;
    for (const json& item : *items) {
      const std::string name = text_member(item, "file_name");
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
    }
  }
  return names;
}

std::string message_text(const json& message) {
  const json* blocks = member(message, "content");
  if (!blocks || !blocks->is_array() || blocks->empty()) return text_member(message, "text");
  std::string text;
  for (const json& block : *blocks) {
    if (text_member(block, "type") != "text") continue;
    const std::string piece = text_member(block, "text");
    if (piece.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += piece;
  }
  return text;
}

std::optional<double> time_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return parse_iso_time(value->get<std::string>());
}

}  // namespace

ChatLog claude_conversation(const json& object, const PlatformTable& platforms) {
  const json* messages = member(object, "chat_messages");
  if (!messages || !messages->is_array()) throw MalformedConversation("no \"chat_messages\" list");
  ChatLog conversation;
  conversation.platform = "Claude";
  conversation.url = platforms.conversation_url(conversation.platform, text_member(object, "uuid"));
  TurnText text;
  for (const json* message : reading_order(object, *messages)) {
    const std::string sender = text_member(*message, "sender");
    if (sender != "human" && sender != "assistant") continue;
    text.add(sender == "human" ? Speaker::USER : Speaker::ASSISTANT, message_text(*message),
             attachment_names(*message));
  }
  if (text.text().empty()) throw MalformedConversation("no human or assistant message");
  conversation.content = text.text();
  if (std::string title = text_member(object, "name"); !title.empty()) conversation.title = title;
  conversation.timestamp = time_member(object, "updated_at");
  if (!conversation.timestamp) conversation.timestamp = time_member(object, "created_at");
  return conversation;
}

}  // namespace ostrivane::importer
