/*
 * Turns each input line of a session into at most one response. A line is parsed, dispatched by
 * method name and wrapped as a result, while failures travel as exceptions that answer() converts
 * into error responses carrying the request's id. The agreed version is the state that matters: it
 * is empty until initialize succeeds, which blocks the tool methods, and afterwards it decides how
 * bad tool arguments are reported.
 */
#include "mcp/session.h"

#include <iostream>

#include "mcp/tools.h"

namespace ostrivane::mcp {
namespace {

constexpr char SERVER_NAME[] = "ostrivane-mcp";
constexpr char SERVER_VERSION[] = "0.1.0";

constexpr char INSTRUCTIONS[] =
    "Ostrivane keeps the user's past conversations with AI chat assistants. Use search_memory "
    "to find earlier conversations on a topic, recent_conversations for the latest ones, and "
    "get_conversation to read one in full, page by page.";

// The first version whose input validation errors are tool execution errors (isError) rather
// than protocol errors.
constexpr char VALIDATION_AS_TOOL_ERROR_SINCE[] = "2025-11-25";

bool supported(const std::string& version) {
  for (const char* known : PROTOCOL_VERSIONS) {
    if (version == known) return true;
  }
  return false;
}

}  // namespace

std::optional<Json> Session::answer(std::string_view line, bool too_long) {
  if (too_long) {
    return error_response(nullptr, INVALID_REQUEST, "Invalid Request: the message is too long");
  }
  // Stays null until a request has been parsed, so a failure before that point is answered with a
  // null id.
  Json id = nullptr;
  try {
    const std::optional<Request> request = parse_message(line);
    if (!request) return std::nullopt;
    // Notifications (initialized, cancellations of requests already answered, progress) ask
    // nothing of this server, and no notification is ever answered.
    if (!request->id) return std::nullopt;
    // Must be set before dispatch, because the handlers below use it to tie an error to its
    // request.
    id = *request->id;
    return result_response(id, dispatch(*request));
  } catch (const InvalidMessage& e) {
    // The exception brings its own id: the local one is still null when parsing fails.
    return error_response(e.id(), e.code(), e.what());
  } catch (const ProtocolError& e) {
    return error_response(id, e.code(), e.what());
  } catch (const std::bad_alloc&) {
    // Has to stand before the std::exception handler, which would otherwise catch it as a base
    // class.
    throw;
  } catch (const std::exception& e) {
    // Goes to standard error because standard output carries the protocol's messages.
    std::cerr << "ostrivane-mcp: internal error: " << e.what() << std::endl;
    return error_response(id, INTERNAL_ERROR, std::string("Internal error: ") + e.what());
  }
}

Json Session::dispatch(const Request& request) {
  const std::string& method = request.method;
  // Answered before the checks on params and version, so a ping works before initialize too.
  if (method == "ping") return Json::object();
  // Unknown methods are refused first and so get "Method not found" even in a session not yet
  // initialized.
  if (method != "initialize" && method != "tools/list" && method != "tools/call") {
    throw ProtocolError(METHOD_NOT_FOUND, "Method not found: " + method);
  }
  if (!request.params.is_null() && !request.params.is_object()) {
    throw ProtocolError(INVALID_PARAMS, "Invalid params: expected an object");
  }
  if (method == "initialize") return initialize(request.params);
  if (version_.empty()) {
    throw ProtocolError(INVALID_REQUEST, "Invalid Request: the session is not initialized; send "
                                         "initialize first");
  }
  if (method == "tools/list") return Json{{"tools", tool_list()}};
  return call_tool(request.params);
}

Json Session::initialize(const Json& params) {
  if (!version_.empty()) {
    throw ProtocolError(INVALID_REQUEST, "Invalid Request: the session is already initialized");
  }
  // dispatch() lets null params through, so both cases must be told apart before the iterator is
  // read.
  const auto asked = params.is_object() ? params.find("protocolVersion") : params.end();
  if (!params.is_object() || asked == params.end() || !asked->is_string()) {
    throw ProtocolError(INVALID_PARAMS, "Invalid params: \"protocolVersion\" must be a string");
  }
  const std::string version = asked->get<std::string>();
  // Assigned only after the checks, so a refused initialize can be sent again. A client asking for
  // "2025-06-18" gets it; one asking for "2024-11-05" is offered the last entry, "2025-11-25".
  version_ = supported(version) ? version : std::end(PROTOCOL_VERSIONS)[-1];
  return Json{{"protocolVersion", version_},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo",
               {{"name", SERVER_NAME}, {"title", "Ostrivane memory"}, {"version", SERVER_VERSION}}},
              {"instructions", INSTRUCTIONS}};
}

Json Session::call_tool(const Json& params) const {
  ToolCall call;
  try {
    call = read_tool_call(params);
  } catch (const InvalidArguments& e) {
    // Newer clients hand the message to the model, which can correct its call.
    if (version_ >= VALIDATION_AS_TOOL_ERROR_SINCE) return tool_error(e.what());
    // Reached under "2025-06-18". Versions are compared as text, which orders them by date because
    // their fields have fixed widths.
    throw ProtocolError(INVALID_PARAMS, std::string("Invalid params: ") + e.what());
  }
  return run_tool(call, service_port_);
}

}  // namespace ostrivane::mcp
