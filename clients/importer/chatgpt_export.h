// One conversation of a ChatGPT data export (conversations.json).
#ifndef OSTRIVANE_IMPORTER_CHATGPT_EXPORT_H_
#define OSTRIVANE_IMPORTER_CHATGPT_EXPORT_H_

#include <nlohmann/json.hpp>

#include "api/conversation.h"
#include "importer/export_errors.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

// Reads one element of the export's top-level array: a tree of message nodes under "mapping",
// read along the path from the root to "current_node", so that the side branches an edited or
// regenerated message leaves behind do not appear. User and assistant messages are kept; system
// and tool messages, hidden context, tool calls and non-text content (reasoning, code runs) are
// left out; attachments are named. The URL is the conversation's canonical address, the
// timestamp its "update_time" (else its "create_time"). Throws MalformedConversation when the
// object lacks what this needs, the path loops, or no user or assistant text is left.
// O(nodes + text).
ChatLog chatgpt_conversation(const nlohmann::json& object, const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_CHATGPT_EXPORT_H_
