// One activity of a Google Takeout of Gemini Apps (My Activity, MyActivity.json): a prompt and the
// response to it. The Takeout lists activities, not conversations; GeminiConversations
// (gemini_conversations.h) gathers them into conversations.
#ifndef OSTRIVANE_IMPORTER_GEMINI_ACTIVITY_H_
#define OSTRIVANE_IMPORTER_GEMINI_ACTIVITY_H_

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "importer/export_errors.h"
#include "importer/platform_table.h"

namespace ostrivane::importer {

struct GeminiActivity {
  // The canonical URL of the conversation when "titleUrl" names one, in any of the forms of
  // clients/platforms.json.
  std::optional<std::string> url;
  // When it happened: seconds since the Unix epoch, and as the export writes it.
  double time = 0;
  std::string time_text;
  // Plain text; either may be empty (an activity that records no prompt, such as feedback).
  std::string prompt;
  std::string response;
};

// Reads one element of the Takeout's top-level array. The prompt is the "Request" of "details"
// when the item has one, else its "title" after "Prompted "; the response the "Response" of
// "details", else the HTML of "safeHtmlItem" (else of "subtitles") as text (html_text.h). Throws
// MalformedConversation when the item is not of Gemini Apps (its "header" and "products" name
// neither Gemini nor Bard) or its "time" is missing or not ISO 8601. O(size of the item).
GeminiActivity gemini_activity(const nlohmann::json& item, const PlatformTable& platforms);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_GEMINI_ACTIVITY_H_
