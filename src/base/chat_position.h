// A place in the list of stored conversations, newest first.
#ifndef OSTRIVANE_BASE_CHAT_POSITION_H_
#define OSTRIVANE_BASE_CHAT_POSITION_H_

#include <string>

namespace ostrivane {

// Just after the conversation `id` whose timestamp is `timestamp`, in the order of timestamps,
// newest first, then of ids, largest first. Need not name a stored conversation.
struct ChatPosition {
  double timestamp;
  std::string id;

  bool operator==(const ChatPosition&) const = default;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_BASE_CHAT_POSITION_H_
