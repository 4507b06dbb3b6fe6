// The conversations of a Google Takeout of Gemini Apps, gathered from its activities, which the
// Takeout lists one by one, newest first, with the conversation named only in some exports.
#ifndef OSTRIVANE_IMPORTER_GEMINI_CONVERSATIONS_H_
#define OSTRIVANE_IMPORTER_GEMINI_CONVERSATIONS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "api/conversation.h"
#include "importer/gemini_activity.h"

namespace ostrivane::importer {

// Holds every activity of one file until its end: the memory it takes grows with the text of
// the file's prompts and responses (not with its HTML or JSON). Not thread-safe.
class GeminiConversations {
 public:
  // Activities without a conversation id further apart than this belong to two conversations.
  static constexpr double SESSION_GAP_SECONDS = 30 * 60;
  // A title is the first line of the conversation's first prompt, cut to this many code points.
  static constexpr std::size_t TITLE_CODE_POINTS = 80;
  // The address of a conversation without an id: the user's Gemini Apps activity, where the
  // activity can be found, with the time of its first activity as the fragment.
  static constexpr std::string_view ACTIVITY_PAGE = "https://myactivity.google.com/product/gemini";

  // Adds an activity; one with neither prompt nor response is left out.
  void add(GeminiActivity activity);

  // The number of activities added and kept.
  std::size_t size() const { return activities_.size(); }

  // The conversations, newest last activity first: the activities of each conversation id in
  // the order of their times (two at one time in the reverse of the file's order, which lists
  // the newest first), and those without an id in sessions, a new one after each gap longer
  // than SESSION_GAP_SECONDS. Each is Gemini's, turn text (turn_text.h) of a "User" turn for each
  // prompt and an "Assistant" turn for each response, dated by its last activity, titled by its
  // first prompt (none when it has no prompt), at its canonical URL or, without an id, at
  // ACTIVITY_PAGE + "#" + the time of its first activity as the export writes it. Empties the
  // object. O(n log n) for n activities, plus their text.
  std::vector<ChatLog> take_conversations();

 private:
  struct Entry {
    GeminiActivity activity;
    std::size_t order;
  };
  std::vector<Entry> activities_;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_GEMINI_CONVERSATIONS_H_
