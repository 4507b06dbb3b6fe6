#include "service_client/chat_answers.h"

#include <string>

#include "api/chat_json.h"
#include "service_client/service_errors.h"

namespace ostrivane::client {
namespace {

using nlohmann::json;

[[noreturn]] void unreadable(const std::string& what) {
  throw ServiceFailed(ServiceFailed::Fault::UNREADABLE, what);
}

// `decode` applied to `value`, its refusal as the service's failure.
template <typename Decode>
auto decoded(const json& value, Decode decode) {
  try {
    return decode(value);
  } catch (const MalformedChatJson& error) {
    unreadable(std::string("sent a malformed conversation: ") + error.what());
  }
}

template <typename Decode>
auto list_of(const json& answer, const char* name, Decode decode) {
  const auto list = answer.is_object() ? answer.find(name) : answer.end();
  if (list == answer.end() || !list->is_array()) {
    unreadable(std::string("answered without a list of \"") + name + "\"");
  }
  std::vector<decltype(decode(*list))> items;
  items.reserve(list->size());
  for (const json& item : *list) items.push_back(decoded(item, decode));
  return items;
}

}  // namespace

std::vector<FoundChat> read_found_chats(const json& answer) {
  return list_of(answer, "results", decode_found_chat);
}

std::optional<UnknownPlatforms> read_unknown_platforms(const json& answer) {
  if (!answer.is_object() || !answer.contains("unknown_platforms")) return std::nullopt;
  const auto texts = [&answer](const char* name) {
    return list_of(answer, name, [name](const json& item) {
      if (!item.is_string()) {
        unreadable(std::string("sent a platform that is not text in \"") + name + "\"");
      }
      return item.get<std::string>();
    });
  };
  return UnknownPlatforms{texts("unknown_platforms"), texts("platforms")};
}

std::string unknown_platforms_sentence(const UnknownPlatforms& report) {
  std::string sentence = "No stored conversation is from ";
  for (std::size_t i = 0; i < report.unknown.size(); ++i) {
    if (i > 0) sentence += i + 1 == report.unknown.size() ? " or " : ", ";
    sentence += "\"" + report.unknown[i] + "\"";
  }
  if (report.stored.empty()) return sentence + "; no conversation is stored yet.";
  sentence += report.stored.size() == 1 ? "; stored platform: " : "; stored platforms: ";
  for (std::size_t i = 0; i < report.stored.size(); ++i) {
    sentence += (i > 0 ? ", " : "") + report.stored[i];
  }
  return sentence + ".";
}

std::optional<AppliedDates> read_applied_dates(const json& answer) {
  const auto dates = answer.is_object() ? answer.find("dates") : answer.end();
  if (dates == answer.end()) return std::nullopt;
  const auto member = [&](const char* name) {
    const auto value = dates->is_object() ? dates->find(name) : dates->end();
    return value == dates->end() ? json() : *value;
  };
  const json from = member("from"), until = member("until"), phrase = member("phrase"),
             as = member("as");
  if (!from.is_number() || !until.is_number() || !phrase.is_string() ||
      (as != "filter" && as != "lift")) {
    unreadable("sent dates without \"from\", \"until\", \"phrase\" and \"as\"");
  }
  return AppliedDates{from.get<double>(), until.get<double>(), phrase.get<std::string>(),
                      as == "lift"};
}

ChatListing read_chat_listing(const json& answer) {
  ChatListing listing{list_of(answer, "chats", decode_chat_entry), 0};
  const auto total = answer.find("total");
  if (total == answer.end() || !total->is_number_integer()) {
    unreadable("answered without the number of stored conversations");
  }
  listing.total = total->get<std::int64_t>();
  return listing;
}

ChatResult read_chat(const json& answer) { return decoded(answer, decode_chat); }

std::vector<ChatResult> read_search_results(const json& answer) {
  return list_of(answer, "results", decode_search_result);
}

std::vector<ChatResult> read_recent_results(const json& answer) {
  return list_of(answer, "results", decode_recent_result);
}

json ingest_body(const ChatLog& chat) {
  json body = {{"platform", chat.platform}, {"content", chat.content}};
  if (chat.title) body["title"] = *chat.title;
  if (chat.url) body["url"] = *chat.url;
  if (chat.timestamp) body["timestamp"] = *chat.timestamp;
  return body;
}

}  // namespace ostrivane::client
