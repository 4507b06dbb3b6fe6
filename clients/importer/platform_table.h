// The canonical address of a conversation on each known chat platform. The rules come from
// clients/platforms.json, which the capture script carries as well, so that an import and a later
// capture of one conversation name it with the same URL and the service updates it in place.
#ifndef OSTRIVANE_IMPORTER_PLATFORM_TABLE_H_
#define OSTRIVANE_IMPORTER_PLATFORM_TABLE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane::importer {

class PlatformTable {
 public:
  // The table compiled into the program from clients/platforms.json. Thread-safe.
  static const PlatformTable& builtin();

  // Reads a table in the form of clients/platforms.json. Throws std::invalid_argument when the
  // text is not such a table.
  explicit PlatformTable(std::string_view json);

  // The canonical URL of conversation `id` on the platform named `platform` (e.g. "ChatGPT").
  // Throws MalformedConversation when the platform is unknown or the id holds characters other
  // than letters, digits, '-' and '_'.
  std::string conversation_url(std::string_view platform, std::string_view id) const;

  // A conversation's address: the platform's name and the canonical URL.
  struct Conversation {
    std::string platform;
    std::string url;
  };

  // The conversation `url` names when its host and path match a platform's rule (any query
  // string, fragment, port, user info, letter case of the host and old host names do not
  // matter); nothing otherwise. Never throws for any text. O(length of url × rules).
  std::optional<Conversation> conversation_at(std::string_view url) const;

  // conversation_at(url)'s canonical URL, or `url` unchanged when it names no conversation.
  std::string canonical_url(std::string_view url) const;

 private:
  // A path pattern split at '/': each segment literal, "*" (any one segment) or "{id}".
  using PathPattern = std::vector<std::string>;
  struct Rule {
    std::string name;
    std::vector<std::string> hosts;
    std::vector<PathPattern> paths;
    std::string canonical;
  };
  const Rule& rule_named(std::string_view platform) const;

  std::vector<Rule> rules_;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_PLATFORM_TABLE_H_
