// One conversation of a Claude data export (conversations.json).
#ifndef OSTRIVANE_IMPORTER_CLAUDE_EXPORT_H_
#define OSTRIVANE_IMPORTER_CLAUDE_EXPORT_H_

#include <nlohmann/json.hpp>

#include "api/conversation.h"
#include "importer/export_errors.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

// Reads one element of the export's top-level array: the messages of "chat_messages" in order,
// or, when the conversation names its "current_leaf_message_uuid" and the messages their
// "parent_message_uuid", along the path that ends at that leaf. Human and assistant messages are
// kept, their text blocks only (tool use, tool results and thinking are left out); attachments
// and files are named. The URL is the canonical address of "uuid", the timestamp "updated_at"
// (else "created_at"). Throws MalformedConversation when the object lacks what this needs, a date
// is not ISO 8601, or no human or assistant text is left. O(messages + text).
ChatLog claude_conversation(const nlohmann::json& object, const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_CLAUDE_EXPORT_H_
