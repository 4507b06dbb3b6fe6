// One conversation as the importer sends it to the service, and the failures of reading exports.
#ifndef OSTRIVANE_IMPORTER_CONVERSATION_H_
#define OSTRIVANE_IMPORTER_CONVERSATION_H_

#include <optional>
#include <stdexcept>
#include <string>

namespace ostrivane::importer {

// The members of one POST /ingest body. `content` is turn text (see turn_text.h); `url` is the
// platform's canonical address when the platform is known; `timestamp` is the conversation's own
// last update, in seconds since the Unix epoch, when the export gives one.
struct Conversation {
  std::string platform;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<double> timestamp;
};

// One conversation of an export cannot be read; the rest of the export can. what() says why.
class MalformedConversation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole file cannot be read (missing, unreadable, no conversations member, cut off). what()
// names the file and says why.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_CONVERSATION_H_
