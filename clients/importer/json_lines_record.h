// One record of a JSON Lines file: the importer's plain format for any platform.
#ifndef OSTRIVANE_IMPORTER_JSON_LINES_RECORD_H_
#define OSTRIVANE_IMPORTER_JSON_LINES_RECORD_H_

#include <string_view>

#include <nlohmann/json.hpp>

#include "api/conversation.h"
#include "importer/export_errors.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

// The "source" of the records the service's export writes.
inline constexpr std::string_view EXPORT_SOURCE = "ostrivane";

// Reads {"platform", "content", "title"?, "url"?, "timestamp"?, "source"?}: platform and content
// text, title, url and source text or null, timestamp a number of seconds since the Unix epoch,
// an ISO 8601 time (parse_iso_time) or null. The URL is put in its canonical form when it
// belongs to a known platform, except in a record whose source is EXPORT_SOURCE, which is
// restored as the service stored it. Throws MalformedConversation for a missing or mistyped
// member or a time that is not ISO 8601. O(text).
ChatLog json_lines_conversation(const nlohmann::json& object, const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_JSON_LINES_RECORD_H_
