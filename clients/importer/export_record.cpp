#include "importer/export_record.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "importer/chatgpt_export.h"
#include "importer/claude_export.h"
#include "importer/grok_export.h"
#include "importer/json_lines_record.h"
#include "json/bounded_parse.h"

namespace ostrivane::importer {
namespace {

using nlohmann::json;

// Exports nest a few levels; anything deeper is not one of them.
constexpr int MAX_NESTING = 64;

json parsed_record(std::string_view text) {
  json object;
  try {
    object = parse_bounded_json<json>(text, MAX_NESTING);
  } catch (const json::exception& error) {
    // what() opens with the library's own tag, "[json.exception.parse_error.101] ".
    std::string_view message = error.what();
    if (const std::size_t tag_end = message.find("] "); tag_end != std::string_view::npos) {
      message.remove_prefix(tag_end + 2);
    }
    throw UnknownRecord("not valid JSON: " + std::string(message));
  } catch (const JsonNestedTooDeep&) {
    throw UnknownRecord("nested too deeply");
  }
  if (!object.is_object()) throw UnknownRecord("not a JSON object");
  return object;
}

ChatDeletion deletion_of(const json& object) {
  const json& digest = object["tombstone"];
  const bool hex = digest.is_string() && digest.get_ref<const std::string&>().size() == 64 &&
                   std::all_of(digest.get_ref<const std::string&>().begin(),
                               digest.get_ref<const std::string&>().end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                               });
  if (!hex) throw MalformedConversation("\"tombstone\" is not a SHA-256 digest in hexadecimal");
  const auto at = object.find("deleted_at");
  if (at == object.end() || !at->is_number() || !std::isfinite(at->get<double>())) {
    throw MalformedConversation("\"deleted_at\" is missing or not a number of seconds");
  }
  return {digest.get<std::string>(), at->get<double>()};
}

}  // namespace

ExportRecord read_export_record(std::string_view text, const PlatformTable& platforms) {
  const json object = parsed_record(text);
  if (object.contains("tombstone")) return deletion_of(object);
  if (object.contains("mapping") || object.contains("current_node")) return chatgpt_conversation(object, platforms);
  if (object.contains("chat_messages")) return claude_conversation(object, platforms);
  if (object.contains("conversation") && object.contains("responses")) return grok_conversation(object, platforms);
  if (object.contains("header") && object.contains("time")) return gemini_activity(object, platforms);
  if (object.contains("platform") || object.contains("content")) return json_lines_conversation(object, platforms);
  throw UnknownRecord("not a conversation of a ChatGPT, Claude or Grok export, an activity of a Gemini Takeout, "
                      "a deletion of a backup or a JSON Lines record");
}

}  // namespace ostrivane::importer
