#include "mcp/memory_service.h"

#include <cctype>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "connection/service_connection.h"

namespace ostrivane::mcp {
namespace {

using nlohmann::json;


std::string start_hint(std::uint16_t port) {
  return "The Ostrivane memory service is not running on " + std::string(SERVICE_HOST) + ":" +
         std::to_string(port) +
         ". Start it with `tools/run serve` in the Ostrivane checkout (it keeps running in that "
         "terminal), then try again.";
}

// The answer, or ServiceUnavailable when there was none.
httplib::Response answered(const httplib::Result& result, std::uint16_t port) {
  if (!result) {
    if (result.error() == httplib::Error::Connection) throw ServiceUnavailable(start_hint(port));
    throw ServiceFailed("The Ostrivane memory service did not answer: " +
                        httplib::to_string(result.error()));
  }
  return *result;
}

// A route that a service predating the /chats routes does not serve.
bool route_missing(const httplib::Response& response) {
  return response.status == 404 || response.status == 405;
}

json body_of(const httplib::Response& response) {
  if (response.status != 200) {
    throw ServiceFailed("The Ostrivane memory service answered with HTTP status " +
                        std::to_string(response.status));
  }
  try {
    return json::parse(response.body);
  } catch (const json::exception&) {
    throw ServiceFailed("The Ostrivane memory service answered with a body that is not JSON");
  }
}

std::string text_member(const json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

Passage passage_of(const json& object) {
  const auto start = object.find("start");
  const auto end = object.find("end");
  const auto text = object.find("text");
  const auto terms = object.find("terms");
  if (!object.is_object() || start == object.end() || !start->is_number_integer() ||
      end == object.end() || !end->is_number_integer() || text == object.end() ||
      !text->is_string() || (terms != object.end() && !terms->is_array())) {
    throw ServiceFailed("The Ostrivane memory service sent a malformed passage");
  }
  Passage passage{start->get<std::int64_t>(), end->get<std::int64_t>(), text->get<std::string>(), {}};
  if (terms != object.end()) {
    for (const json& term : *terms) {
      if (term.is_string()) passage.terms.push_back(term.get<std::string>());
    }
  }
  return passage;
}

ConversationEntry entry_of(const json& object) {
  if (!object.is_object()) throw ServiceFailed("The Ostrivane memory service sent a malformed entry");
  ConversationEntry entry;
  if (const auto id = object.find("id"); id != object.end() && id->is_string()) {
    entry.id = id->get<std::string>();
  }
  entry.title = text_member(object, "title");
  entry.platform = text_member(object, "platform");
  entry.url = text_member(object, "url");
  entry.summary = text_member(object, "summary");
  if (const auto time = object.find("timestamp"); time != object.end() && time->is_number()) {
    entry.timestamp = time->get<double>();
  }
  if (const auto distance = object.find("distance");
      distance != object.end() && distance->is_number()) {
    entry.distance = distance->get<double>();
  }
  if (const auto passage = object.find("passage"); passage != object.end() && !passage->is_null()) {
    entry.passage = passage_of(*passage);
  }
  return entry;
}

std::vector<ConversationEntry> entries_of(const json& body, const char* member) {
  const auto list = body.find(member);
  if (!body.is_object() || list == body.end() || !list->is_array()) {
    throw ServiceFailed(std::string("The Ostrivane memory service answered without \"") + member +
                        "\"");
  }
  std::vector<ConversationEntry> entries;
  for (const json& object : *list) entries.push_back(entry_of(object));
  return entries;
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

std::vector<ConversationEntry> search_conversations(std::uint16_t port, const std::string& query,
                                                    std::int64_t limit, const SearchFilter& filter) {
  httplib::Client client = connect_to_service(port);
  json body = {{"query", query}, {"limit", limit}};
  if (!filter.platforms.empty()) body["platforms"] = filter.platforms;
  if (filter.from) body["from"] = *filter.from;
  if (filter.until) body["until"] = *filter.until;
  httplib::Response response =
      answered(client.Post("/chats/search", body.dump(), "application/json"), port);
  if (route_missing(response)) {
    const std::string plain = json{{"query", query}, {"limit", limit}}.dump();
    response = answered(client.Post("/search", plain, "application/json"), port);
  }
  return entries_of(body_of(response), "results");
}

std::vector<ConversationEntry> recent_conversations(std::uint16_t port, std::int64_t limit) {
  httplib::Client client = connect_to_service(port);
  const std::string count = std::to_string(limit);
  httplib::Response response = answered(client.Get("/chats?limit=" + count), port);
  if (route_missing(response)) {
    return entries_of(body_of(answered(client.Get("/recents?limit=" + count), port)), "results");
  }
  return entries_of(body_of(response), "chats");
}

Conversation read_conversation(std::uint16_t port, const std::string& id) {
  httplib::Client client = connect_to_service(port);
  const httplib::Response response = answered(client.Get("/chats/" + percent_encoded(id)), port);
  if (response.status == 404) throw ConversationNotFound("No stored conversation has the id " + id);
  if (response.status == 422) {
    throw ConversationNotFound("\"" + id + "\" is not a conversation id: an id is a UUID in lower " +
                               "case, such as 3f0c6a2e-8b1d-4c55-9a0e-1d2b3c4d5e6f");
  }
  const json body = body_of(response);
  const ConversationEntry entry = entry_of(body);
  const auto content = body.find("content");
  if (!entry.id || content == body.end() || !content->is_string()) {
    throw ServiceFailed("The Ostrivane memory service sent a conversation without id or content");
  }
  return Conversation{*entry.id,      entry.title,     entry.platform,         entry.url,
                      entry.summary, entry.timestamp, content->get<std::string>()};
}

}  // namespace ostrivane::mcp
