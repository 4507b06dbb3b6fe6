// One record of an export, whichever the format.
#ifndef OSTRIVANE_IMPORTER_EXPORT_RECORD_H_
#define OSTRIVANE_IMPORTER_EXPORT_RECORD_H_

#include <string_view>

#include "importer/conversation.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

// Parses `text` as one JSON object and reads it by its shape: a ChatGPT conversation when it has
// "mapping" or "current_node", a Claude conversation when it has "chat_messages", else a JSON Lines record. A lone
// surrogate escape in a string ("\ud83d" without its pair) reads as U+FFFD. Throws
// MalformedConversation for text that is not a JSON object (invalid UTF-8 and nesting deeper than
// 64 levels included) or that its reader refuses. O(length), but for a factor of log m for an
// object of m members.
Conversation read_export_record(std::string_view text, const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_EXPORT_RECORD_H_
