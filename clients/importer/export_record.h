// One record of an export, whichever the format.
#ifndef OSTRIVANE_IMPORTER_EXPORT_RECORD_H_
#define OSTRIVANE_IMPORTER_EXPORT_RECORD_H_

#include <string_view>
#include <variant>

#include "api/conversation.h"
#include "importer/export_errors.h"
#include "importer/gemini_activity.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

// A record holds a whole conversation, one activity of a Gemini Takeout, which makes part of
// a conversation (gemini_conversations.h), or a deletion of the service's backups.
using ExportRecord = std::variant<ChatLog, GeminiActivity, ChatDeletion>;

// Parses `text` as one JSON object and reads it by its shape: a ChatGPT conversation when it has
// "mapping" or "current_node", a Claude conversation when it has "chat_messages", a Grok
// conversation when it has "conversation" and "responses", a Gemini Apps activity when it has
// "header" and "time", a deletion line of the service's backups, {"tombstone": "<64 lower-case
// hexadecimal digits>", "deleted_at": <seconds>}, when it has "tombstone", a JSON Lines record
// when it has "platform" or "content". A lone surrogate
// escape in a string ("\ud83d" without its pair) reads as U+FFFD. Throws UnknownRecord for text
// that is not a JSON object (invalid UTF-8 and nesting deeper than 64 levels included) or of none
// of these shapes, and MalformedConversation when its reader refuses it (a deletion whose digest
// or time has not that form among them). A conversation read is
// the body of its POST /ingest: `content` is turn text (see turn_text.h), `url` the platform's
// canonical address when the platform is known, `timestamp` the conversation's own last update
// when the export gives one. O(length), but for a factor of log m for an object of m members.
ExportRecord read_export_record(std::string_view text, const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_EXPORT_RECORD_H_
