// The request records of the chat routes and the decoding of request bodies and query values
// into them.
#ifndef OSTRIVANE_API_REQUESTS_H_
#define OSTRIVANE_API_REQUESTS_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/conversation.h"
#include "base/chat_position.h"
#include "search/fused_ranking.h"

namespace ostrivane {

// The earliest timestamp an ingest accepts (2000-01-01T00:00:00Z), and how far past the wall
// clock the latest may lie.
inline constexpr double MIN_INGEST_TIMESTAMP = 946684800;
inline constexpr double MAX_INGEST_TIMESTAMP_AHEAD = 86400;

// The body of POST /search.
struct SearchQuery {
  std::string query;
  std::int64_t limit = 5;
};

// The body of POST /chats/search: a SearchQuery with filters, each applied when present (an
// addition): only conversations of one of `platforms` (whatever their case), dated from `from`
// until `until` (seconds since the Unix epoch, both inclusive); and the floor, "related" (the
// default) or "strict" (search/fused_ranking.h). A JSON null reads as absent.
struct ChatSearchQuery {
  std::string query;
  std::int64_t limit = 5;
  std::optional<std::vector<std::string>> platforms;
  std::optional<double> from;
  std::optional<double> until;
  search::Floor floor = search::Floor::related;
};

// The body of POST /suggest.
struct SuggestQuery {
  std::string text;
  std::int64_t limit = 3;
};

// A request that does not fit its record. `detail()` lists every problem found, each an object
// with the members "loc" (where: ["body", field], ["query", name] or ["body"]), "msg" and "type",
// ready to be sent as the "detail" of a 422 answer. what() is the first problem's message.
class RequestRefused : public std::runtime_error {
 public:
  explicit RequestRefused(nlohmann::ordered_json detail);
  const nlohmann::ordered_json& detail() const { return detail_; }

 private:
  nlohmann::ordered_json detail_;
};

// Each decodes one request body, read as JSON whatever its media type, into its record. The body
// must be a JSON object; members the record does not name are ignored. A text field takes only a
// JSON string and a required one may be neither missing nor null. `limit` takes its default when
// missing, else a JSON integer, a number without a fractional part (5.0, 1e3) or a text of decimal
// digits with an optional sign ("5", "-3"), each within the signed 64-bit range; anything else
// (2.5, "5.0", true, null) is refused. `timestamp` takes only a finite JSON number from
// MIN_INGEST_TIMESTAMP to MAX_INGEST_TIMESTAMP_AHEAD past the wall clock, or null. Strings hold
// valid UTF-8 afterwards: invalid UTF-8 is refused, and a lone surrogate escape ("\ud83d" without
// its pair) reads as U+FFFD, the replacement character. Nesting deeper than 64 levels
// is refused without descending further, so neither parsing nor destruction recurses deeply.
// Throws RequestRefused, and nothing else, for any body that does not fit. O(body size), but for a
// factor of log m for an object of m members.
// Thread-safe (no shared state).
ChatLog decode_chat_log(std::string_view body);
SearchQuery decode_search_query(std::string_view body);
SuggestQuery decode_suggest_query(std::string_view body);
ChatSearchQuery decode_chat_search_query(std::string_view body);

// Most deletions one body of POST /tombstones may carry.
inline constexpr std::size_t MAX_TOMBSTONES_PER_REQUEST = 10000;

// Decodes the body of POST /tombstones, {"tombstones": [{"digest", "deleted_at"}...]}: each digest
// 64 lower-case hexadecimal digits (a SHA-256), each time a finite number of seconds from 0 to
// MAX_INGEST_TIMESTAMP_AHEAD past the wall clock; at most MAX_TOMBSTONES_PER_REQUEST of them, an
// empty list allowed. Refuses as the decoders above do (RequestRefused; loc ["body",
// "tombstones", index, member] for an entry). Thread-safe; O(body size).
std::vector<ChatDeletion> decode_tombstones(std::string_view body);

// Decodes the query-string parameter `limit`: `fallback` when absent, else a decimal integer with
// an optional sign that fits in 64 bits. Throws RequestRefused otherwise.
std::int64_t decode_limit_parameter(std::optional<std::string_view> value, std::int64_t fallback);

// Decodes the query-string parameter `limit` of a page: `fallback` when absent, else a decimal
// integer as decode_limit_parameter reads it, at least 1; above `most` it is taken as `most`.
// Throws RequestRefused otherwise.
std::int64_t decode_page_limit(std::optional<std::string_view> value, std::int64_t fallback,
                               std::int64_t most);

// Decodes a chat id from a request path: a UUID in its canonical lower-case form (36
// characters, groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by hyphens). Throws
// RequestRefused (loc ["path", "id"]) for anything else, so that a malformed id is told apart
// from an unknown one.
std::string decode_chat_id(std::string_view text);

// The text of a position in the list of conversations, as GET /chats sends it under "next":
// the timestamp in the shortest decimal form without exponent that reads back exactly, "_",
// and the chat id.
std::string encode_chat_position(const ChatPosition& position);

// Decodes the query-string parameter `before`, a text that encode_chat_position made: absent
// stays absent. Throws RequestRefused (loc ["query", "before"]) when it has not that form, the
// timestamp is not a finite number or the id is not a chat id.
std::optional<ChatPosition> decode_chat_position(std::optional<std::string_view> text);

}  // namespace ostrivane

#endif  // OSTRIVANE_API_REQUESTS_H_
