// The JSON forms of a conversation in the service's answers, one function per form, and the
// decoding of the forms the clients read back into the same types (conversation.h). The service
// encodes; the clients decode. Members come in the fixed order each form names.
#ifndef OSTRIVANE_API_CHAT_JSON_H_
#define OSTRIVANE_API_CHAT_JSON_H_

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "api/conversation.h"

namespace ostrivane {

// The encoders are thread-safe (no shared state) and throw nothing but std::bad_alloc. Each is
// O(size of the conversation).

// A result of GET /recents: {"content", "platform", "title", "timestamp", "url", "summary"}.
nlohmann::ordered_json recent_result_json(const ChatResult& chat);

// A result of POST /search and POST /suggest: the members of recent_result_json, then
// "distance" (null when the conversation has none).
nlohmann::ordered_json search_result_json(const ChatResult& chat);

// An entry of GET /chats: {"id", "title", "platform", "url", "timestamp", "summary", "length"},
// "length" counting the content's code points. The content must be valid UTF-8.
nlohmann::ordered_json chat_entry_json(const ChatResult& chat);

// The answer of GET /chats/{id}: {"id", "title", "platform", "url", "timestamp", "summary",
// "content"}.
nlohmann::ordered_json chat_json(const ChatResult& chat);

// A result of POST /chats/search: the members of chat_entry_json, then "distance" (null when
// absent), "passage": {"start", "end", "text", "terms"}, "matched" ("words", "meaning" or
// "both") and "weak" (true or false).
nlohmann::ordered_json found_chat_json(const FoundChat& found);

// The name of `kind` in "matched": "words", "meaning" or "both".
const char* match_kind_name(search::MatchKind kind);

// A line of GET /chats/export, the record the importer reads back: {"platform", "title", "url"
// (null when empty), "content", "timestamp", "source": "ostrivane"}.
nlohmann::ordered_json export_line_json(const ChatResult& chat);

// A JSON value that does not have the form its decoder reads; what() names the member at fault.
class MalformedChatJson : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Each decodes one form above. The value must be a JSON object holding every member of its form,
// text members as strings, "weak" as a boolean, "matched" as one of its three names,
// "timestamp" and "distance" as numbers ("distance" also null, read as
// absent), "start" and "end" as non-negative integers, "terms" as an array of strings; other
// members are ignored, "length" included. A member of ChatResult that the form does not carry
// keeps its default (no id in the chat API's results, no content in a GET /chats entry or a
// POST /chats/search result). Throws MalformedChatJson, and nothing else but std::bad_alloc, for
// a value that does not fit. Thread-safe; O(size of the value).
ChatResult decode_recent_result(const nlohmann::json& value);
ChatResult decode_search_result(const nlohmann::json& value);
ChatResult decode_chat_entry(const nlohmann::json& value);
ChatResult decode_chat(const nlohmann::json& value);
FoundChat decode_found_chat(const nlohmann::json& value);

}  // namespace ostrivane

#endif  // OSTRIVANE_API_CHAT_JSON_H_
