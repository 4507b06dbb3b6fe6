// One conversation of a Grok data export (prod-grok-backend.json, whose "conversations" member
// lists them).
#ifndef OSTRIVANE_IMPORTER_GROK_EXPORT_H_
#define OSTRIVANE_IMPORTER_GROK_EXPORT_H_

#include <nlohmann/json.hpp>

#include "api/conversation.h"
#include "importer/export_errors.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

// Reads one element of "conversations": {"conversation": {"id", "title", "create_time",
// "modify_time"}, "responses": [{"response": {"_id", "parent_response_id", "sender", "message",
// "create_time"}}]} (a response may also stand unwrapped). The responses are read along the
// parent links from the newest one back to the first, so that a regenerated answer's discarded
// siblings stay out; without such links, in the order of their times. Human and assistant
// messages are kept (sender "human" or "user", "assistant" or "grok", in any letter case). A
// time is ISO 8601 text, or {"$date": ...} holding milliseconds since the epoch (as a number or
// as {"$numberLong": "digits"}) or ISO 8601 text. The URL is the canonical address of the
// conversation's "id", the title its "title", the timestamp its last activity: the latest of
// its own times and its responses'. Throws MalformedConversation when the object lacks what
// this needs, a time cannot be read, or no human or assistant text is left. O(responses × log
// responses + text).
ChatLog grok_conversation(const nlohmann::json& object, const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_GROK_EXPORT_H_
