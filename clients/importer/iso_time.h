// Dates as the exports write them.
#ifndef OSTRIVANE_IMPORTER_ISO_TIME_H_
#define OSTRIVANE_IMPORTER_ISO_TIME_H_

#include <string_view>

namespace ostrivane::importer {

// Seconds since the Unix epoch of an ISO 8601 date and time "YYYY-MM-DDTHH:MM:SS", with an
// optional fraction of a second and an optional zone "Z" or "+HH:MM"/"-HH:MM" (UTC when none; a
// blank may stand for the "T"). Throws MalformedConversation for any other text or a field out of
// range. O(length).
double parse_iso_time(std::string_view text);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_ISO_TIME_H_
