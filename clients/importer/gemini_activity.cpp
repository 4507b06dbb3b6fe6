#include "importer/gemini_activity.h"

#include "importer/html_text.h"
#include "importer/iso_time.h"
#include "importer/json_members.h"

namespace ostrivane::importer {
namespace {

using nlohmann::json;

constexpr std::string_view PROMPTED = "Prompted ";

bool names_gemini(std::string_view text) {
  return text.find("Gemini") != std::string_view::npos || text.find("Bard") != std::string_view::npos;
}

bool is_of_gemini(const json& item) {
  if (names_gemini(text_member(item, "header"))) return true;
  const json* products = member(item, "products");
  if (!products || !products->is_array()) return false;
  for (const json& product : *products) {
    if (product.is_string() && names_gemini(product.get_ref<const std::string&>())) return true;
  }
  return false;
}

// The value of the entry of "details" named `name`, or empty text.
std::string detail(const json& item, std::string_view name) {
  const json* details = member(item, "details");
  if (!details || !details->is_array()) return {};
  for (const json& entry : *details) {
    if (text_member(entry, "name") == name) return text_member(entry, "value");
  }
  return {};
}

// The text of the HTML that the entries of list `name` hold under `key`, a blank line between two.
std::string html_entries(const json& item, const char* name, const char* key) {
  const json* entries = member(item, name);
  if (!entries || !entries->is_array()) return {};
  std::string text;
  for (const json& entry : *entries) {
    const std::string piece = html_text(text_member(entry, key));
    if (piece.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += piece;
  }
  return text;
}

}  // namespace

GeminiActivity gemini_activity(const json& item, const PlatformTable& platforms) {
  if (!is_of_gemini(item)) {
    throw MalformedConversation("an activity of " +
                                (text_member(item, "header").empty() ? std::string("another product")
                                                                     : "\"" + text_member(item, "header") + "\"") +
                                ", not of Gemini Apps");
  }
  GeminiActivity activity;
  activity.time_text = text_member(item, "time");
  if (activity.time_text.empty()) throw MalformedConversation("no \"time\"");
  activity.time = parse_iso_time(activity.time_text);
  if (const std::optional<PlatformTable::Conversation> conversation =
          platforms.conversation_at(text_member(item, "titleUrl"));
      conversation && conversation->platform == "Gemini") {
    activity.url = conversation->url;
  }
  activity.prompt = detail(item, "Request");
  if (activity.prompt.empty()) {
    const std::string title = text_member(item, "title");
    if (title.starts_with(PROMPTED)) activity.prompt = title.substr(PROMPTED.size());
  }
  activity.response = detail(item, "Response");
  if (activity.response.empty()) activity.response = html_entries(item, "safeHtmlItem", "html");
  if (activity.response.empty()) activity.response = html_entries(item, "subtitles", "name");
  return activity;
}

}  // namespace ostrivane::importer
