// The running Ostrivane service as the MCP server reaches it: HTTP on 127.0.0.1 at the port of the
// settings, through service_client/. This is the one place that knows the service's routes.
#ifndef OSTRIVANE_MCP_MEMORY_SERVICE_H_
#define OSTRIVANE_MCP_MEMORY_SERVICE_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "api/conversation.h"
#include "service_client/chat_answers.h"

namespace ostrivane::mcp {

// The service holds no conversation with the id asked for.
class ConversationNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which conversations a search may return; every member empty admits all.
struct SearchFilter {
  std::vector<std::string> platforms;  // any of these, whatever their case
  std::optional<std::int64_t> from;    // timestamp at least this (seconds since the Unix epoch)
  std::optional<std::int64_t> until;   // timestamp at most this
};

// What a search found: the conversations of POST /chats/search, each with its id and passage;
// or, from a service without that route, those of POST /search, without ids or passages.
using SearchResults = std::variant<std::vector<FoundChat>, std::vector<ChatResult>>;

// A search's answer: what it found, the dates its query's date phrase set when the service applied
// one, and, from POST /chats/search when some platform of the filter matches no stored
// conversation's, which and the names stored.
struct SearchAnswer {
  SearchResults results;
  std::optional<client::AppliedDates> dates;
  std::optional<client::UnknownPlatforms> unknown_platforms;
};

// Calls of the service on SERVICE_HOST:`port`. Each makes a connection of its own, so the service
// may be started or stopped between calls. Each throws the failures of
// service_client/service_errors.h: ServiceDown when nothing answers, ServiceRefused for an answer
// other than 200 that is not handled below, ServiceFailed when the exchange breaks off or the
// answer cannot be read. Thread-safe (no shared state).

// The conversations that best match `query` among those `filter` admits, best first, at most
// `limit`, and the dates the query's date phrase set (service_client/chat_answers.h). Asks
// POST /chats/search; a service without that route is asked POST /search, which applies no
// filter and no date phrase.
SearchAnswer search_conversations(std::uint16_t port, const std::string& query, std::int64_t limit,
                                   const SearchFilter& filter);

// The most recently stored conversations, newest first, at most `limit` (from GET /chats without
// their content).
// Asks GET /chats; a service without that route is asked GET /recents, whose results carry no
// ids (an empty id).
std::vector<ChatResult> recent_conversations(std::uint16_t port, std::int64_t limit);

// The conversation with `id`, whole, from GET /chats/{id}. Throws ConversationNotFound when the
// service answers 404 (an unknown id, or a service without that route) or 422 (text that is no
// id; the message says what an id looks like).
ChatResult read_conversation(std::uint16_t port, const std::string& id);

}  // namespace ostrivane::mcp

#endif  // OSTRIVANE_MCP_MEMORY_SERVICE_H_
