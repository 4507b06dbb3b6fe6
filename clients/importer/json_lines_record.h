// One record of a JSON Lines file: the importer's plain format for any platform.
#ifndef OSTRIVANE_IMPORTER_JSON_LINES_RECORD_H_
#define OSTRIVANE_IMPORTER_JSON_LINES_RECORD_H_

#include <nlohmann/json.hpp>

#include "importer/conversation.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

// Reads {"platform", "content", "title"?, "url"?, "timestamp"?}: platform and content text,
// title and url text or null, timestamp a number of seconds since the Unix epoch or null. The URL
// is put in its canonical form when it belongs to a known platform. Throws MalformedConversation
// for a missing or mistyped member. O(text).
Conversation json_lines_conversation(const nlohmann::json& object, const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_JSON_LINES_RECORD_H_
