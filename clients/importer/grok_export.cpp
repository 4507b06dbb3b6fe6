#include "importer/grok_export.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "importer/iso_time.h"
#include "importer/json_members.h"
#include "importer/turn_text.h"

namespace ostrivane::importer {
namespace {

using nlohmann::json;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

double milliseconds(const json& value) {
  if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>() / 1000;
  const json* wrapped = member(value, "$numberLong");
  if (wrapped && wrapped->is_string()) {
    const std::string& digits = wrapped->get_ref<const std::string&>();
    const bool digits_only = !digits.empty() && digits.size() <= 16 &&
                             std::all_of(digits.begin() + (digits[0] == '-'), digits.end(),
                                         [](unsigned char c) { return std::isdigit(c) != 0; }) &&
                             digits != "-";
    if (digits_only) return std::stod(digits) / 1000;
  }
  throw MalformedConversation("a \"$date\" that is not a number of milliseconds");
}

// The time of member `name`, or nothing when it is missing or null.
std::optional<double> time_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return parse_iso_time(value->get_ref<const std::string&>());
  if (const json* date = member(*value, "$date")) {
    if (date->is_string()) return parse_iso_time(date->get_ref<const std::string&>());
    return milliseconds(*date);
  }
  throw MalformedConversation(std::string("\"") + name + "\" is not a time");
}

struct Response {
  const json* body;
  std::optional<double> time;
};

// The responses in reading order: the parent links from the newest back to the first when the
// newest has them, else all in the order of their times.
std::vector<const Response*> reading_order(const std::vector<Response>& responses) {
  std::vector<const Response*> by_time;
  for (const Response& response : responses) by_time.push_back(&response);
  std::stable_sort(by_time.begin(), by_time.end(), [](const Response* a, const Response* b) {
    return a->time.value_or(0) < b->time.value_or(0);
  });
  if (by_time.empty() || text_member(*by_time.back()->body, "parent_response_id").empty()) return by_time;
  std::unordered_map<std::string, const Response*> by_id;
  for (const Response& response : responses) {
    const std::string id = text_member(*response.body, "_id");
    if (!id.empty()) by_id.emplace(id, &response);
  }
  std::vector<const Response*> branch;
  for (const Response* at = by_time.back(); at;) {
    if (branch.size() >= responses.size()) throw MalformedConversation("the responses' parent links loop");
    branch.push_back(at);
    const auto parent = by_id.find(text_member(*at->body, "parent_response_id"));
    at = parent == by_id.end() ? nullptr : parent->second;
  }
  std::reverse(branch.begin(), branch.end());
  return branch;
}

}  // namespace

ChatLog grok_conversation(const json& object, const PlatformTable& platforms) {
  const json* header = member(object, "conversation");
  if (!header || !header->is_object()) throw MalformedConversation("no \"conversation\" object");
  const json* listed = member(object, "responses");
  if (!listed || !listed->is_array()) throw MalformedConversation("no \"responses\" list");

  ChatLog conversation;
  conversation.platform = "Grok";
  conversation.url = platforms.conversation_url(conversation.platform, text_member(*header, "id"));
  std::optional<double> last;
  const auto later = [&last](std::optional<double> time) {
    if (time && (!last || *time > *last)) last = time;
  };
  later(time_member(*header, "create_time"));
  later(time_member(*header, "modify_time"));

  std::vector<Response> responses;
  for (const json& entry : *listed) {
    const json* wrapped = member(entry, "response");
    const json& body = wrapped && wrapped->is_object() ? *wrapped : entry;
    if (!body.is_object()) continue;
    responses.push_back({&body, time_member(body, "create_time")});
    later(responses.back().time);
  }
  TurnText text;
  for (const Response* response : reading_order(responses)) {
    const std::string sender = lower(text_member(*response->body, "sender"));
    if (sender == "human" || sender == "user") {
      text.add(Speaker::USER, text_member(*response->body, "message"));
    } else if (sender == "assistant" || sender == "grok") {
      text.add(Speaker::ASSISTANT, text_member(*response->body, "message"));
    }
  }
  if (text.text().empty()) throw MalformedConversation("no human or assistant message");
  conversation.content = text.text();
  if (std::string title = text_member(*header, "title"); !title.empty()) conversation.title = title;
  conversation.timestamp = last;
  return conversation;
}

}  // namespace ostrivane::importer
