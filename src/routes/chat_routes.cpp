#include "routes/chat_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "api/chat_json.h"
#include "routes/chat_search.h"

namespace ostrivane {

using nlohmann::ordered_json;

ordered_json list_chats(std::optional<std::string_view> limit_text,
                        std::optional<std::string_view> before, MemoryDB& db) {
  const ChatPage page =
      db.list_chats(decode_page_limit(limit_text, CHATS_DEFAULT_LIMIT, CHATS_MAX_LIMIT),
                    decode_chat_position(before));
  ordered_json chats = ordered_json::array();
  for (const ChatResult& chat : page.chats) chats.push_back(chat_entry_json(chat));
  ordered_json answer;
  answer["chats"] = std::move(chats);
  answer["total"] = page.total;
  answer["next"] = page.next ? ordered_json(encode_chat_position(*page.next)) : ordered_json();
  return answer;
}

ordered_json search_chats(const ChatSearchQuery& query, MemoryDB& db) {
  ordered_json results = ordered_json::array();
  ChatFilter filter{std::nullopt, query.from, query.until};
  // Matched once, for the filter and for the report, so that the two agree.
  std::optional<PlatformMatch> platforms;
  if (query.platforms && !query.platforms->empty()) {
    platforms = db.match_platforms(*query.platforms);
    filter.platforms = platforms->spellings;
  }
  const ChatSearch outcome =
      find_chats(query.query, std::min(query.limit, CHATS_MAX_LIMIT), filter, query.floor,
                 std::time(nullptr), search::process_zone(), db);
  for (const FoundChat& found : outcome.found) results.push_back(found_chat_json(found));
  ordered_json answer;
  answer["results"] = std::move(results);
  if (outcome.dates) {
    answer["dates"] = {{"from", outcome.dates->from},
                       {"until", outcome.dates->until},
                       {"phrase", outcome.dates->text},
                       {"as", outcome.dates->year_guessed ? "lift" : "filter"}};
  }
  if (platforms && !platforms->unknown.empty()) {
    answer["unknown_platforms"] = std::move(platforms->unknown);
    answer["platforms"] = std::move(platforms->stored);
  }
  return answer;
}

std::function<bool(std::string&)> export_chats(MemoryDB& db) {
  return [&db, after = std::optional<ChatPosition>(), done = false](std::string& piece) mutable {
    if (done) return false;
    const ChatPage page = db.list_chats(EXPORT_PAGE_CHATS, after);
    for (const ChatResult& chat : page.chats) {
      piece.append(export_line_json(chat).dump()).push_back('\n');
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
  return chat_json(*chat);
}

ordered_json replaced_chats(std::string_view id, MemoryDB& db) {
  const std::string chat_id = decode_chat_id(id);
  if (!db.get_chat(chat_id)) throw ChatNotFound("no conversation has this id");
  ordered_json versions = ordered_json::array();
  for (const ReplacedChat& version : db.replaced_chats(chat_id)) {
    versions.push_back(
        {{"text", version.content}, {"title", version.title}, {"replaced_at", version.replaced_at}});
  }
  ordered_json answer;
  answer["replaced"] = std::move(versions);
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
