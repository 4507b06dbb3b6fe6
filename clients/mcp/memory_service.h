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

inline constexpr char SERVICE_HOST[] = "127.0.0.1";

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

// One stored conversation as listed or found: its metadata without the text.
struct ConversationEntry {
  std::optional<std::string> id;  // absent from the answers of services without the /chats routes
  std::string title;
  std::string platform;
  std::string url;
  std::string summary;
  double timestamp = 0;             // seconds since the Unix epoch
  std::optional<double> distance;   // in search results only; absent where the store gave none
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

// The conversations nearest in meaning to `query`, nearest first, at most `limit`. Asks
// POST /chats/search; a service without that route is asked POST /search, whose results carry
// no ids.
std::vector<ConversationEntry> search_conversations(std::uint16_t port, const std::string& query,
                                                    std::int64_t limit);

// The most recently stored conversations, newest first, at most `limit`. Asks GET /chats; a
// service without that route is asked GET /recents, whose results carry no ids.
std::vector<ConversationEntry> recent_conversations(std::uint16_t port, std::int64_t limit);

// The conversation with `id`, from GET /chats/{id}. Throws ConversationNotFound when the service
// answers 404 (an unknown id, or a service without that route).
Conversation read_conversation(std::uint16_t port, const std::string& id);

}  // namespace ostrivane::mcp

#endif  // OSTRIVANE_MCP_MEMORY_SERVICE_H_
