#include "mcp/memory_service.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "service_client/chat_answers.h"
#include "service_client/service_client.h"

namespace ostrivane::mcp {
namespace {

using nlohmann::json;
using client::parse_answer;
using client::ServiceClient;
using client::ServiceRefused;

// A route that a service predating the /chats routes does not serve.
bool route_missing(const ServiceRefused& refusal) {
  return refusal.status() == 404 || refusal.status() == 405;
}

std::string percent_encoded(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += HEX[c >> 4];
      encoded += HEX[c & 0xF];
    }
  }
  return encoded;
}

}  // namespace

SearchAnswer search_conversations(std::uint16_t port, const std::string& query,
                                   std::int64_t limit, const SearchFilter& filter) {
  ServiceClient service(port);
  json body = {{"query", query}, {"limit", limit}};
  if (!filter.platforms.empty()) body["platforms"] = filter.platforms;
  if (filter.from) body["from"] = *filter.from;
  if (filter.until) body["until"] = *filter.until;
  try {
    const json answer = parse_answer(service.post("/chats/search", body));
    return {client::read_found_chats(answer), client::read_applied_dates(answer),
            client::read_unknown_platforms(answer)};
  } catch (const ServiceRefused& refusal) {
    if (!route_missing(refusal)) throw;
  }
  const json plain = {{"query", query}, {"limit", limit}};
  return {client::read_search_results(parse_answer(service.post("/search", plain))), std::nullopt,
          std::nullopt};
}

std::vector<ChatResult> recent_conversations(std::uint16_t port, std::int64_t limit) {
  ServiceClient service(port);
  const std::string count = std::to_string(limit);
  try {
    return client::read_chat_listing(parse_answer(service.get("/chats?limit=" + count))).chats;
  } catch (const ServiceRefused& refusal) {
    if (!route_missing(refusal)) throw;
  }
  return client::read_recent_results(parse_answer(service.get("/recents?limit=" + count)));
}

ChatResult read_conversation(std::uint16_t port, const std::string& id) {
  ServiceClient service(port);
  std::string body;
  try {
    body = service.get("/chats/" + percent_encoded(id));
  } catch (const ServiceRefused& refusal) {
    if (refusal.status() == 404) throw ConversationNotFound("No stored conversation has the id " + id);
    if (refusal.status() == 422) {
      throw ConversationNotFound("\"" + id + "\" is not a conversation id: an id is a UUID in " +
                                 "lower case, such as 3f0c6a2e-8b1d-4c55-9a0e-1d2b3c4d5e6f");
    }
    throw;
  }
  return client::read_chat(parse_answer(body));
}

}  // namespace ostrivane::mcp
