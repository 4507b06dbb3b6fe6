#include "routes/chat_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "base/code_points.h"

namespace ostrivane {
namespace {

using nlohmann::ordered_json;

// The members every answer of these routes opens a conversation with.
ordered_json chat_json(const ChatResult& chat) {
  ordered_json object;
  object["id"] = chat.id;
  object["title"] = chat.title;
  object["platform"] = chat.platform;
  object["url"] = chat.url;
  object["timestamp"] = chat.timestamp;
  object["summary"] = chat.summary;
  return object;
}

ordered_json listed_chat_json(const ChatResult& chat) {
  ordered_json object = chat_json(chat);
  object["length"] = count_code_points(chat.content);
  return object;
}

}  // namespace

ordered_json list_chats(std::optional<std::string_view> limit_text,
                        std::optional<std::string_view> before, MemoryDB& db) {
  const ChatPage page =
      db.list_chats(decode_page_limit(limit_text, CHATS_DEFAULT_LIMIT, CHATS_MAX_LIMIT),
                    decode_chat_position(before));
  ordered_json chats = ordered_json::array();
  for (const ChatResult& chat : page.chats) chats.push_back(listed_chat_json(chat));
  ordered_json answer;
  answer["chats"] = std::move(chats);
  answer["total"] = page.total;
  answer["next"] = page.next ? ordered_json(encode_chat_position(*page.next)) : ordered_json();
  return answer;
}

ordered_json search_chats(const ChatSearchQuery& query, MemoryDB& db) {
  ordered_json results = ordered_json::array();
  const ChatFilter filter{query.platforms, query.from, query.until};
  for (const FoundChat& found :
       db.find_chats(query.query, std::min(query.limit, CHATS_MAX_LIMIT), filter)) {
    ordered_json object = listed_chat_json(found.chat);
    object["distance"] = found.chat.distance ? ordered_json(*found.chat.distance) : ordered_json();
    object["passage"] = {{"start", found.passage.start},
                         {"end", found.passage.end},
                         {"text", found.passage.text},
                         {"terms", found.passage.terms}};
    results.push_back(std::move(object));
  }
  ordered_json answer;
  answer["results"] = std::move(results);
  return answer;
}

std::function<bool(std::string&)> export_chats(MemoryDB& db) {
  return [&db, after = std::optional<ChatPosition>(), done = false](std::string& piece) mutable {
    if (done) return false;
    const ChatPage page = db.list_chats(EXPORT_PAGE_CHATS, after);
    for (const ChatResult& chat : page.chats) {
      ordered_json line;
      line["platform"] = chat.platform;
      line["title"] = chat.title;
      line["url"] = chat.url.empty() ? ordered_json() : ordered_json(chat.url);
      line["content"] = chat.content;
      line["timestamp"] = chat.timestamp;
      line["source"] = "ostrivane";
      piece.append(line.dump()).push_back('\n');
    }
    after = page.next;
    done = !page.next;
    return !done;
  };
}

std::string export_file_name(std::int64_t unix_seconds) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)))};
  char name[64];
  std::snprintf(name, sizeof name, "ostrivane-export-%04d-%02u-%02u.jsonl", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return name;
}

ordered_json get_chat(std::string_view id, MemoryDB& db) {
  const auto chat = db.get_chat(decode_chat_id(id));
  if (!chat) throw ChatNotFound("no conversation has this id");
  ordered_json answer = chat_json(*chat);
  answer["content"] = chat->content;
  return answer;
}

ordered_json delete_chat(std::string_view id, MemoryDB& db, Console& console) {
  const std::string chat_id = decode_chat_id(id);
  console.line("--- DELETING ---");
  if (!db.delete_chat(chat_id)) throw ChatNotFound("no conversation has this id");
  console.line("Deleted chat ID: " + chat_id);
  ordered_json answer;
  answer["status"] = "deleted";
  answer["id"] = chat_id;
  return answer;
}

}  // namespace ostrivane
