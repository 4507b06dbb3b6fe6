// The service's answers about conversations read into the types the service itself uses
// (api/conversation.h), each conversation through the decoders of api/chat_json.h; and the one
// body a client sends a conversation in.
#ifndef OSTRIVANE_SERVICE_CLIENT_CHAT_ANSWERS_H_
#define OSTRIVANE_SERVICE_CLIENT_CHAT_ANSWERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/conversation.h"

namespace ostrivane::client {

// Each reads a parsed answer of the route it names and throws ServiceFailed(UNREADABLE) when the
// answer lacks its list or a conversation in it does not have the form of that route. Each
// conversation keeps the order of the answer. Thread-safe; O(size of the answer).

// POST /chats/search's {"results"}: each found conversation with its id, distance and passage,
// best first.
std::vector<FoundChat> read_found_chats(const nlohmann::json& answer);

// POST /chats/search's "unknown_platforms" and "platforms", which it adds when some platform
// asked for matches no stored conversation's.
struct UnknownPlatforms {
  std::vector<std::string> unknown;  // the names asked for that match none, as asked
  std::vector<std::string> stored;   // every platform name stored
};
// Nothing when the answer has no "unknown_platforms"; throws ServiceFailed(UNREADABLE) when it or
// "platforms" is not a list of texts.
std::optional<UnknownPlatforms> read_unknown_platforms(const nlohmann::json& answer);

// What the clients say of it, one sentence: No stored conversation is from "gemni"; stored
// platforms: ChatGPT, Claude ("stored platform: ChatGPT" when one is). Throws nothing but
// std::bad_alloc.
std::string unknown_platforms_sentence(const UnknownPlatforms& report);

// The "dates" of a POST /chats/search answer: the range of days the query's date phrase set.
struct AppliedDates {
  double from = 0;   // seconds since the Unix epoch, included
  double until = 0;  // seconds since the Unix epoch, included
  std::string phrase;  // as written in the query
  bool lift = false;   // the days were lifted to the top rather than the others filtered out
};

// The answer's "dates", or none when the service applied no date phrase (or predates them).
// Throws ServiceFailed(UNREADABLE) when "dates" is there without numbers "from", "until", a
// text "phrase" and "as", "filter" or "lift".
std::optional<AppliedDates> read_applied_dates(const nlohmann::json& answer);

// GET /chats's {"chats", "total"}: the newest conversations, without their content, and how many
// are stored in all.
struct ChatListing {
  std::vector<ChatResult> chats;
  std::int64_t total = 0;
};
ChatListing read_chat_listing(const nlohmann::json& answer);

// GET /chats/{id}'s conversation, whole.
ChatResult read_chat(const nlohmann::json& answer);

// The {"results"} of POST /search and of GET /recents, which a service without the /chats routes
// answers instead: conversations without ids (and, of /recents, without distances).
std::vector<ChatResult> read_search_results(const nlohmann::json& answer);
std::vector<ChatResult> read_recent_results(const nlohmann::json& answer);

// The body of POST /ingest that sends `chat`: its platform and content, and its title, URL and
// timestamp where it has them. Throws nothing but std::bad_alloc. O(size of the conversation).
nlohmann::json ingest_body(const ChatLog& chat);

}  // namespace ostrivane::client

#endif  // OSTRIVANE_SERVICE_CLIENT_CHAT_ANSWERS_H_
