// The running Ostrivane service as the MCP server reaches it: HTTP on 127.0.0.1 at the port of the
// settings. This is the one place that knows the service's routes and the shapes of their answers.
#ifndef OSTRIVANE_MCP_MEMORY_SERVICE_H_
#define OSTRIVANE_MCP_MEMORY_SERVICE_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrivane::mcp {

// Nothing answers on the service's port.
class ServiceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service answered, but with a failure or with something this client cannot read.
class ServiceFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service holds no conversation with the id asked for.
class ConversationNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a search result matched: a stretch of the conversation's text.
struct Passage {
  std::int64_t start = 0;           // code-point offsets into the conversation's text
  std::int64_t end = 0;
  std::string text;                 // the text between them
  std::vector<std::string> terms;   // the query's words as they appear in `text`
};

// One stored conversation as listed or found: its metadata without the text.
struct ConversationEntry {
  std::optional<std::string> id;  // absent from the answers of services without the /chats routes
  std::string title;
  std::string platform;
  std::string url;
  std::string summary;
  double timestamp = 0;             // seconds since the Unix epoch
  std::optional<double> distance;   // in search results only; absent where the store gave none
  std::optional<Passage> passage;   // in search results of services that give one
};

// Which conversations a search may return; every member empty admits all.
struct SearchFilter {
  std::vector<std::string> platforms;  // any of these, as the service names them
  std::optional<std::int64_t> from;    // timestamp at least this (seconds since the Unix epoch)
  std::optional<std::int64_t> until;   // timestamp at most this
};

// One stored conversation with its whole text.
struct Conversation {
  std::string id;
  std::string title;
  std::string platform;
  std::string url;
  std::string summary;
  double timestamp = 0;
  std::string content;
};

// Calls of the service on SERVICE_HOST:`port`. Each is one HTTP exchange on a fresh connection, so
// the service may be started or stopped between calls. Each throws ServiceUnavailable when the
// service cannot be reached and ServiceFailed when it answers with a failure or a body it cannot
// read. Thread-safe (no shared state).

// The conversations that best match `query` among those `filter` admits, best first, at most
// `limit`. Asks POST /chats/search; a service without that route is asked POST /search, whose
// results carry no ids and which applies no filter.
std::vector<ConversationEntry> search_conversations(std::uint16_t port, const std::string& query,
                                                    std::int64_t limit, const SearchFilter& filter);

// The most recently stored conversations, newest first, at most `limit`. Asks GET /chats; a
// service without that route is asked GET /recents, whose results carry no ids.
std::vector<ConversationEntry> recent_conversations(std::uint16_t port, std::int64_t limit);

// The conversation with `id`, from GET /chats/{id}. Throws ConversationNotFound when the service
// answers 404 (an unknown id, or a service without that route) or 422 (text that is no id; the
// message says what an id looks like).
Conversation read_conversation(std::uint16_t port, const std::string& id);

}  // namespace ostrivane::mcp

#endif  // OSTRIVANE_MCP_MEMORY_SERVICE_H_
