#include "importer/chatgpt_export.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "importer/json_members.h"
#include "importer/turn_text.h"

namespace ostrivane::importer {
namespace {

using nlohmann::json;

std::optional<double> time_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  const double seconds = value->get<double>();
  return std::isfinite(seconds) ? std::optional<double>(seconds) : std::nullopt;
}

// The node ids from the root down to `leaf`.
std::vector<const json*> current_branch(const json& mapping, const std::string& leaf) {
  std::vector<const json*> path;
  std::string id = leaf;
  while (true) {
    const json* node = member(mapping, id.c_str());
    if (!node) {
      if (path.empty()) throw MalformedConversation("\"current_node\" names no node of \"mapping\"");
      throw MalformedConversation("a node's \"parent\" names no node of \"mapping\"");
    }
    if (path.size() >= mapping.size()) throw MalformedConversation("the message tree loops");
    path.push_back(node);
    const json* parent = member(*node, "parent");
    if (!parent || parent->is_null()) break;
    if (!parent->is_string()) throw MalformedConversation("a node's \"parent\" is not text");
    id = parent->get<std::string>();
  }
  std::reverse(path.begin(), path.end());
  return path;
}

bool is_hidden(const json& message) {
  const json* metadata = member(message, "metadata");
  const json* hidden = metadata ? member(*metadata, "is_visually_hidden_from_conversation") : nullptr;
  return hidden && hidden->is_boolean() && hidden->get<bool>();
}

std::vector<std::string> attachment_names(const json& message) {
  std::vector<std::string> names;
  const json* metadata = member(message, "metadata");
  const json* attachments = metadata ? member(*metadata, "attachments") : nullptr;
  if (attachments && attachments->is_array()) {
    for (const json& attachment : *attachments) {
      const std::string name = text_member(attachment, "name");
      if (!name.empty()) names.push_back(name);
    }
  }
  return names;
}

// Adds one message of the current branch to `text` when it is something a reader of the chat saw.
void add_message(const json& message, TurnText& text) {
  const json* author = member(message, "author");
  const std::string role = author ? text_member(*author, "role") : std::string();
  if (role != "user" && role != "assistant") return;
  if (is_hidden(message)) return;
  // An assistant message addressed to a tool is a call, not an answer.
  const json* recipient = member(message, "recipient");
  if (recipient && recipient->is_string() && recipient->get<std::string>() != "all") return;
  const json* content = member(message, "content");
  if (!content) return;
  const std::string type = text_member(*content, "content_type");
  if (type != "text" && type != "multimodal_text") return;
  std::string body;
  std::vector<std::string> attachments = attachment_names(message);
  bool unnamed_image = false;
  if (const json* parts = member(*content, "parts"); parts && parts->is_array()) {
    for (const json& part : *parts) {
      std::string piece;
      if (part.is_string()) {
        piece = part.get<std::string>();
      } else if (const json* inner = member(part, "text"); inner && inner->is_string()) {
        piece = inner->get<std::string>();
      } else if (text_member(part, "content_type") == "image_asset_pointer") {
        unnamed_image = true;
      }
      if (piece.empty()) continue;
      if (!body.empty()) body += '\n';
      body += piece;
    }
  }
  if (unnamed_image && attachments.empty()) attachments.push_back("image");
  text.add(role == "user" ? Speaker::USER : Speaker::ASSISTANT, body, attachments);
}

}  // namespace

ChatLog chatgpt_conversation(const json& object, const PlatformTable& platforms) {
  const json* mapping = member(object, "mapping");
  if (!mapping || !mapping->is_object()) throw MalformedConversation("no \"mapping\" object");
  const json* leaf = member(object, "current_node");
  if (!leaf || !leaf->is_string()) throw MalformedConversation("no \"current_node\"");
  std::string id = text_member(object, "conversation_id");
  if (id.empty()) id = text_member(object, "id");

  ChatLog conversation;
  conversation.platform = "ChatGPT";
  conversation.url = platforms.conversation_url(conversation.platform, id);
  TurnText text;
  for (const json* node : current_branch(*mapping, leaf->get<std::string>())) {
    if (const json* message = member(*node, "message"); message && message->is_object()) {
      add_message(*message, text);
    }
  }
  if (text.text().empty()) throw MalformedConversation("no user or assistant message on its current branch");
  conversation.content = text.text();
  if (std::string title = text_member(object, "title"); !title.empty()) conversation.title = title;
  conversation.timestamp = time_member(object, "update_time");
  if (!conversation.timestamp) conversation.timestamp = time_member(object, "create_time");
  return conversation;
}

}  // namespace ostrivane::importer
