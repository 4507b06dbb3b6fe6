// The tools that the MCP server offers an assistant: searching, listing and reading the
// conversations stored in the Ostrivane service.
#ifndef OSTRIVANE_MCP_TOOLS_H_
#define OSTRIVANE_MCP_TOOLS_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "mcp/json_rpc.h"

namespace ostrivane::mcp {

// The most conversations one search or listing returns.
inline constexpr std::int64_t MAX_CONVERSATIONS = 50;

// Tool arguments that do not fit the tool's input schema. what() says which argument and why, in
// words meant for the model that made the call.
class InvalidArguments : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Tool;

// A tools/call request read and checked, ready to run.
struct ToolCall {
  const Tool* tool;
  Json arguments;  // an object holding every argument of the tool, defaults filled in
};

// The list of tools as tools/list answers it: name, title, description, inputSchema,
// outputSchema and annotations of each. The same for every protocol version supported.
Json tool_list();

// Reads the params of a tools/call request. Throws ProtocolError(INVALID_PARAMS) when they do not
// fit the request itself (not an object, no tool name, an unknown tool, arguments that are not an
// object) and InvalidArguments when the arguments do not fit the tool's input schema. Absent or
// null arguments, and null for an optional argument, take the defaults. O(size of params).
ToolCall read_tool_call(const Json& params);

// Runs a checked call against the service on `port` and returns the CallToolResult: the answer as
// structuredContent and, serialised, as one text content block; or, when the service is down,
// failing, or lacks what was asked for, a result with isError true whose text says what happened
// and what to do. Throws nothing but std::bad_alloc.
Json run_tool(const ToolCall& call, std::uint16_t port);

// A CallToolResult with isError true and `message` as its text.
Json tool_error(const std::string& message);

}  // namespace ostrivane::mcp

#endif  // OSTRIVANE_MCP_TOOLS_H_
