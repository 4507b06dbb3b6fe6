#include "importer/gemini_conversations.h"

#include <algorithm>

#include "base/code_points.h"
#include "importer/turn_text.h"

namespace ostrivane::importer {
namespace {

std::string title_of(std::string_view prompt) {
  const std::size_t start = prompt.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  std::string_view line = prompt.substr(start);
  line = line.substr(0, line.find('\n'));
  line = line.substr(0, line.find_last_not_of(" \t\r") + 1);
  const std::string_view cut = first_code_points(line, GeminiConversations::TITLE_CODE_POINTS);
  return cut.size() < line.size() ? std::string(cut) + "\xE2\x80\xA6" : std::string(cut);
}

}  // namespace

void GeminiConversations::add(GeminiActivity activity) {
  if (activity.prompt.empty() && activity.response.empty()) return;
  activities_.push_back({std::move(activity), activities_.size()});
}

std::vector<ChatLog> GeminiConversations::take_conversations() {
  std::vector<Entry> entries = std::move(activities_);
  activities_.clear();
  // Grouped by conversation (those without an id last), each in the order of time.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.activity.url.has_value() != b.activity.url.has_value()) return a.activity.url.has_value();
    if (a.activity.url != b.activity.url) return a.activity.url < b.activity.url;
    if (a.activity.time != b.activity.time) return a.activity.time < b.activity.time;
    return a.order > b.order;
  });
  std::vector<ChatLog> conversations;
  for (std::size_t first = 0; first < entries.size();) {
    const GeminiActivity& opening = entries[first].activity;
    std::size_t end = first + 1;
    while (end < entries.size() &&
           (opening.url ? entries[end].activity.url == opening.url
                        : !entries[end].activity.url &&
                              entries[end].activity.time - entries[end - 1].activity.time <= SESSION_GAP_SECONDS)) {
      ++end;
    }
    ChatLog conversation;
    conversation.platform = "Gemini";
    conversation.url = opening.url ? *opening.url : std::string(ACTIVITY_PAGE) + "#" + opening.time_text;
    TurnText text;
    for (std::size_t i = first; i < end; ++i) {
      const GeminiActivity& activity = entries[i].activity;
      if (!conversation.title && !activity.prompt.empty()) {
        if (std::string title = title_of(activity.prompt); !title.empty()) conversation.title = title;
      }
      text.add(Speaker::USER, activity.prompt);
      text.add(Speaker::ASSISTANT, activity.response);
    }
    conversation.content = text.text();
    conversation.timestamp = entries[end - 1].activity.time;
    // Prompts and responses of white space alone leave no text to keep.
    if (!conversation.content.empty()) conversations.push_back(std::move(conversation));
    first = end;
  }
  std::stable_sort(conversations.begin(), conversations.end(),
                   [](const ChatLog& a, const ChatLog& b) { return *a.timestamp > *b.timestamp; });
  return conversations;
}

}  // namespace ostrivane::importer
