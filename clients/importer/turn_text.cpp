#include "importer/turn_text.h"

namespace ostrivane::importer {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n";
  const std::size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

void TurnText::add(Speaker speaker, std::string_view text, const std::vector<std::string>& attachments) {
  std::string body(trimmed(text));
  for (const std::string& name : attachments) {
    if (!body.empty()) body += '\n';
    body += "[Attachment: " + name + "]";
  }
  if (body.empty()) return;
  if (has_turn_) text_ += "\n\n";
  if (!has_turn_ || speaker != last_) text_ += speaker == Speaker::USER ? "User: " : "Assistant: ";
  text_ += body;
  has_turn_ = true;
  last_ = speaker;
}

}  // namespace ostrivane::importer
