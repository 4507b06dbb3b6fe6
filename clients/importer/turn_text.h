// The text of a conversation as the capture script and the importer give it to the service: each
// turn a line that begins with its speaker ("User: " or "Assistant: "), turns separated by one
// blank line. Attachments are named on lines of their own, never inlined.
#ifndef OSTRIVANE_IMPORTER_TURN_TEXT_H_
#define OSTRIVANE_IMPORTER_TURN_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace ostrivane::importer {

enum class Speaker { USER, ASSISTANT };

// Builds the text one message at a time. Not thread-safe.
class TurnText {
 public:
  // Adds a message. Its text is trimmed of surrounding white space; each attachment name becomes
  // a line "[Attachment: NAME]" after the text. A message with neither text nor attachments is
  // ignored. A message by the speaker of the previous one continues that turn (after a blank
  // line), so that a reply split into several messages reads as one turn.
  void add(Speaker speaker, std::string_view text, const std::vector<std::string>& attachments = {});

  // The text so far; empty when no message was added. O(length).
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool has_turn_ = false;
  Speaker last_ = Speaker::USER;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_TURN_TEXT_H_
