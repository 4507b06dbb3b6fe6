// One MCP session over standard input and output: the lifecycle (initialize, version
// negotiation, initialized) and the methods this server answers.
#ifndef OSTRIVANE_MCP_SESSION_H_
#define OSTRIVANE_MCP_SESSION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "mcp/json_rpc.h"

namespace ostrivane::mcp {

// The protocol versions spoken, oldest first; the last is the one offered to a client that asks
// for a version not listed.
inline constexpr const char* PROTOCOL_VERSIONS[] = {"2025-06-18", "2025-11-25"};

// The server's side of one connection. Requests are answered one at a time, in the order they
// arrive, so a cancellation always names a request that has already been answered and is
// ignored. Not thread-safe.
class Session {
 public:
  // A session whose tools call the service on `service_port`.
  explicit Session(std::uint16_t service_port) : service_port_(service_port) {}

  // Answers one line of input: the response to send, or nullopt when there is none (a
  // notification, or a response from the client). `too_long` lines get an Invalid Request error.
  // Never throws but std::bad_alloc: every failure becomes an error response.
  std::optional<Json> answer(std::string_view line, bool too_long);

  // The version agreed by initialize; empty before it.
  const std::string& version() const { return version_; }

 private:
  // The result of the request, or ProtocolError.
  Json dispatch(const Request& request);
  Json initialize(const Json& params);
  Json call_tool(const Json& params) const;

  std::uint16_t service_port_;
  std::string version_;
};

}  // namespace ostrivane::mcp

#endif  // OSTRIVANE_MCP_SESSION_H_
