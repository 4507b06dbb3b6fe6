// JSON-RPC 2.0 messages as the Model Context Protocol carries them over standard input and output:
// one message per line, requests and notifications in, responses out.
#ifndef OSTRIVANE_MCP_JSON_RPC_H_
#define OSTRIVANE_MCP_JSON_RPC_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrivane::mcp {

using Json = nlohmann::ordered_json;

// The error codes of JSON-RPC 2.0.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// A message refused or a request failed at the protocol level: answered with a JSON-RPC error
// object carrying code() and what().
class ProtocolError : public std::runtime_error {
 public:
  ProtocolError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A message that could not be taken as a request or notification. id() is what the error answer
// carries: the message's own id where one could be read (a string or an integer), else null.
class InvalidMessage : public ProtocolError {
 public:
  InvalidMessage(int code, const std::string& message, Json id)
      : ProtocolError(code, message), id_(std::move(id)) {}
  const Json& id() const { return id_; }

 private:
  Json id_;
};

// A well-formed request (id present) or notification (id absent).
struct Request {
  std::string method;
  Json params;             // an object or an array; null when the message had none
  std::optional<Json> id;  // a string or an integer
};

// Reads one line. Returns the request or notification it holds, or nullopt for a response (the
// server sends no requests, so a response answers nothing and is dropped). A lone surrogate escape
// in a string ("\ud83d" without its pair, which JavaScript's JSON.stringify writes for a text cut
// in the middle of an emoji) reads as U+FFFD. Throws InvalidMessage with PARSE_ERROR for text that
// is not JSON (invalid UTF-8 and nesting deeper than 64 levels included), and with INVALID_REQUEST
// for JSON that is not a request object: a batch (an array; this protocol has none), a "jsonrpc"
// other than "2.0", a missing or non-text "method", an id that is neither a string nor an integer,
// or params that are neither an object nor an array. O(line length), but for a factor of log m for
// an object of m members. Thread-safe (no shared state).
std::optional<Request> parse_message(std::string_view line);

// The response to the request with `id` carrying `result`.
Json result_response(const Json& id, Json result);

// The error response to the request with `id` (null when it is not known).
Json error_response(const Json& id, int code, std::string_view message);

// `message` as one line of compact JSON without its line break. Invalid UTF-8 in a string is
// replaced with U+FFFD rather than refused, so any message can be sent.
std::string serialize(const Json& message);

}  // namespace ostrivane::mcp

#endif  // OSTRIVANE_MCP_JSON_RPC_H_
