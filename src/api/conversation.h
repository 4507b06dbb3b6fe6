// A conversation at each boundary of the service: as it comes in (ChatLog), as it is stored and
// read back (ChatResult), as a search finds it (FoundChat), and its deletion as a backup carries
// it (ChatDeletion). The service and its clients share
// these types; their JSON forms are in chat_json.h.
#ifndef OSTRIVANE_API_CONVERSATION_H_
#define OSTRIVANE_API_CONVERSATION_H_

#include <optional>
#include <string>

#include "search/fused_ranking.h"
#include "search/passage.h"

namespace ostrivane {

// A conversation as a client sends it: the body of POST /ingest. A JSON null for `title`, `url`
// or `timestamp` reads as absent. `timestamp` (an addition to the five routes' bodies) dates the
// conversation in seconds since the Unix epoch, for an importer that brings in conversations held
// earlier; absent, the service dates it by the wall clock.
struct ChatLog {
  std::string platform;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<double> timestamp;
};

// A deleted conversation as the store remembers it: the SHA-256 digest of its URL, in 64
// lower-case hexadecimal digits, and when it was deleted (seconds since the Unix epoch).
struct ChatDeletion {
  std::string digest;
  double deleted_at = 0;

  bool operator==(const ChatDeletion&) const = default;
};

// One stored conversation as the reads of MemoryDB return it. Each field comes from the record
// (id and content from the record itself, the rest from its metadata); a metadata key that is
// missing gives the default noted, a present one is taken as it is, empty text included. A
// number stored under a text key reads as its shortest decimal text, and text stored under
// "timestamp" as 0.
struct ChatResult {
  std::string id;
  std::string content;
  std::string platform;   // default "unknown"
  std::string title;      // default: the "platform" metadata, else "unknown"
  double timestamp = 0;   // seconds since the Unix epoch; default 0
  std::string url;        // default empty
  std::string summary;    // default empty
  std::optional<double> distance;  // cosine distance from the query; absent in recents
};

// A conversation found by a search by words and meaning, with the passage where it matched, how
// it matched and whether only weakly (see search/fused_ranking.h).
struct FoundChat {
  ChatResult chat;  // with its distance
  search::Passage passage;
  search::MatchKind matched = search::MatchKind::meaning;
  bool weak = false;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_API_CONVERSATION_H_
