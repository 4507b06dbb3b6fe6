// One record of an export, whichever the format.
#ifndef OSTRIVANE_IMPORTER_EXPORT_RECORD_H_
#define OSTRIVANE_IMPORTER_EXPORT_RECORD_H_

#include <string_view>
#include <variant>

#include "api/conversation.h"
#include "importer/export_errors.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

// Parses `text` as one JSON object and reads it by its shape: a ChatGPT conversation when it has
// "mapping" or "current_node", a Claude conversation when it has "chat_messages", else a JSON Lines record. A lone
// surrogate escape in a string ("\ud83d" without its pair) reads as U+FFFD. Throws
// MalformedConversation for text that is not a JSON object (invalid UTF-8 and nesting deeper than
// 64 levels included) or that its reader refuses. The conversation read is the body of its
// POST /ingest: `content` is turn text (see turn_text.h), `url` the platform's canonical address
// when the platform is known, `timestamp` the conversation's own last update when the export
// gives one. O(length), but for a factor of log m for an object of m members.
ChatLog read_export_record(std::string_view text, const PlatformTable& platforms);

// As read_export_record, for a record that may also be a deletion line of the service's backups,
// {"tombstone": "<64 lower-case hexadecimal digits>", "deleted_at": <seconds>}: an object with a
// "tombstone" member reads as that deletion. Throws MalformedConversation as read_export_record
// does, and for a deletion whose digest or time has not that form.
std::variant<ChatLog, ChatDeletion> read_backup_record(std::string_view text,
                                                       const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_EXPORT_RECORD_H_
