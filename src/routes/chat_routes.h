// The routes that browse and manage the stored conversations by id: GET /chats, POST
// /chats/search, GET /chats/export, GET /chats/{id}, GET /chats/{id}/replaced and DELETE
// /chats/{id}. Unlike the routes of the chat API
// they name each conversation by its id. They know nothing of HTTP: each takes the request's
// decoded input and returns the JSON answer, its members in a fixed order.
#ifndef OSTRIVANE_ROUTES_CHAT_ROUTES_H_
#define OSTRIVANE_ROUTES_CHAT_ROUTES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/requests.h"
#include "base/console.h"
#include "db.h"

namespace ostrivane {

// Conversations on one page of GET /chats when the request names no limit, and at most.
inline constexpr std::int64_t CHATS_DEFAULT_LIMIT = 20;
inline constexpr std::int64_t CHATS_MAX_LIMIT = 200;

// The conversation a request names is not stored: the HTTP layer answers 404.
class ChatNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET /chats?limit=&before=: {"chats": [{"id", "title", "platform", "url", "timestamp",
// "summary", "length"}...], "total", "next"}, newest first; "length" counts the content's
// characters; "next" is the `before` of the following page, null after the last. `limit` is
// CHATS_DEFAULT_LIMIT when absent and at most CHATS_MAX_LIMIT. Throws RequestRefused for a
// limit that is not an integer or below 1 and for a `before` that is not a "next" value.
nlohmann::ordered_json list_chats(std::optional<std::string_view> limit,
                                  std::optional<std::string_view> before, MemoryDB& db);

// POST /chats/search {query, limit, platforms, from, until, floor}: {"results": [...]}, best
// first by words and meaning (find_chats, chat_search.h), each with the members of a list_chats
// entry, "distance" (the cosine distance of its nearest window), "passage": {"start", "end"
// (code points of the content), "text", "terms" (the query's words in it, as written there)},
// "matched" and "weak". At most CHATS_MAX_LIMIT results; none for limit <= 0. When the query's
// date phrase set or lifted the dates (see gather_candidates; read now, in the process's local
// time zone), "dates": {"from", "until" (seconds since the Unix epoch, both included), "phrase"
// (as written in the query), "as" ("filter" or "lift")} follows. Platforms
// match whatever their case (MemoryDB::match_platforms); when some name asked for matches no
// stored platform, the answer goes on with "unknown_platforms" (those names, as asked) and
// "platforms" (every stored name, in byte order). `query.floor` is find_chats' floor.
nlohmann::ordered_json search_chats(const ChatSearchQuery& query, MemoryDB& db);

// Conversations read from the store per piece of the export.
inline constexpr std::int64_t EXPORT_PAGE_CHATS = 20;

// GET /chats/export: every stored conversation as JSON Lines, newest first, one line each of
// {"platform", "title", "url" (null when it has none), "content", "timestamp", "source":
// "ostrivane"}, the record the importer reads back as it is. The result gives the lines piece by
// piece: each call appends the lines of the next EXPORT_PAGE_CHATS conversations to its
// argument and returns true while more may follow, so that memory holds one page whatever the
// store's size. Pages follow one another as GET /chats pages do: a conversation updated while the
// export runs may be missed or written twice. Calls must not overlap; `db` must outlive the
// result. A call throws what the store throws.
std::function<bool(std::string&)> export_chats(MemoryDB& db);

// The file name an export is offered under: "ostrivane-export-YYYY-MM-DD.jsonl", dated
// `unix_seconds` in UTC.
std::string export_file_name(std::int64_t unix_seconds);

// GET /chats/{id}: {"id", "title", "platform", "url", "timestamp", "summary", "content"}.
// Throws RequestRefused for a malformed id, ChatNotFound for an unknown one.
nlohmann::ordered_json get_chat(std::string_view id, MemoryDB& db);

// GET /chats/{id}/replaced: {"replaced": [{"text", "title", "replaced_at"}...]}, the contents
// that updates replaced of the conversation and are kept still (MemoryDB::replaced_chats), the
// most recently replaced first; "replaced_at" in seconds since the Unix epoch. Throws
// RequestRefused for a malformed id, ChatNotFound for an unknown one.
nlohmann::ordered_json replaced_chats(std::string_view id, MemoryDB& db);

// DELETE /chats/{id}: deletes the conversation and answers {"status": "deleted", "id"}, after
// printing "--- DELETING ---" and "Deleted chat ID: <id>" on `console`. Throws RequestRefused
// for a malformed id, ChatNotFound for an unknown one, and passes store failures on.
nlohmann::ordered_json delete_chat(std::string_view id, MemoryDB& db, Console& console);

}  // namespace ostrivane

#endif  // OSTRIVANE_ROUTES_CHAT_ROUTES_H_
