#include "mcp/json_rpc.h"

#include <utility>

#include "json/bounded_parse.h"

namespace ostrivane::mcp {
namespace {

constexpr int MAX_NESTING = 64;

Json parse_json(std::string_view line) {
  try {
    return parse_bounded_json<Json>(line, MAX_NESTING);
  } catch (const Json::exception&) {
    throw InvalidMessage(PARSE_ERROR, "Parse error: the line is not valid JSON", nullptr);
  } catch (const JsonNestedTooDeep&) {
    throw InvalidMessage(PARSE_ERROR, "Parse error: JSON nested too deeply", nullptr);
  }
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

std::optional<Request> parse_message(std::string_view line) {
  Json message = parse_json(line);
  if (message.is_array()) {
    throw InvalidMessage(INVALID_REQUEST, "Invalid Request: batches are not supported", nullptr);
  }
  if (!message.is_object()) {
    throw InvalidMessage(INVALID_REQUEST, "Invalid Request: a message must be a JSON object",
                         nullptr);
  }
  const auto id = message.find("id");
  const Json answer_id = id != message.end() && valid_id(*id) ? *id : Json(nullptr);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    throw InvalidMessage(INVALID_REQUEST, "Invalid Request: \"jsonrpc\" must be \"2.0\"", answer_id);
  }
  const auto method = message.find("method");
  if (method == message.end() &&
      (message.contains("result") || message.contains("error")) && id != message.end()) {
    return std::nullopt;
  }
  if (method == message.end() || !method->is_string()) {
    throw InvalidMessage(INVALID_REQUEST, "Invalid Request: \"method\" must be a string",
                         answer_id);
  }
  if (id != message.end() && !valid_id(*id)) {
    throw InvalidMessage(INVALID_REQUEST, "Invalid Request: \"id\" must be a string or an integer",
                         nullptr);
  }
  Request request;
  request.method = method->get<std::string>();
  if (const auto params = message.find("params"); params != message.end()) {
    if (!params->is_object() && !params->is_array()) {
      throw InvalidMessage(INVALID_REQUEST, "Invalid Request: \"params\" must be an object",
                           answer_id);
    }
    request.params = std::move(*params);
  }
  if (id != message.end()) request.id = std::move(*id);
  return request;
}

Json result_response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json error_response(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::string serialize(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ostrivane::mcp
