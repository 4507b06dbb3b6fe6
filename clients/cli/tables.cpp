#include "cli/tables.h"

#include <algorithm>
#include <vector>

#include "cli/service_client.h"
#include "cli/terminal_text.h"
#include "base/code_points.h"

namespace ostrivane::cli {
namespace {

using nlohmann::json;

// The widest columns; longer platforms and titles are cut.
constexpr std::size_t PLATFORM_WIDTH = 12;
constexpr std::size_t TITLE_WIDTH = 50;
constexpr char INDENT[] = "    ";

std::string text_of(const json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

double number_of(const json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_number() ? member->get<double>() : 0;
}

const json& list_of(const json& answer, const char* name) {
  if (answer.is_object()) {
    if (const auto list = answer.find(name); list != answer.end() && list->is_array()) return *list;
  }
  throw ServiceFailed(std::string("the service answered without a list of \"") + name + "\"");
}

// The conversations of `list` as lines of aligned columns, in order; `after_row` adds what follows
// each row.
template <typename AfterRow>
std::string rows(const json& list, AfterRow after_row) {
  static const json EMPTY = json::object();
  std::size_t platform_width = 0;
  std::size_t title_width = 0;
  for (const json& entry : list) {
    const json& e = entry.is_object() ? entry : EMPTY;
    platform_width = std::max(platform_width, count_code_points(printable(text_of(e, "platform"), true)));
    title_width = std::max(title_width, count_code_points(printable(text_of(e, "title"), true)));
  }
  platform_width = std::min(platform_width, PLATFORM_WIDTH);
  title_width = std::min(title_width, TITLE_WIDTH);
  const std::size_t rank_width = std::to_string(list.size()).size();
  std::string out;
  std::size_t rank = 0;
  for (const json& entry : list) {
    const json& e = entry.is_object() ? entry : EMPTY;
    const std::string number = std::to_string(++rank);
    out.append(rank_width - number.size(), ' ');
    out += number + "  " + utc_date(number_of(e, "timestamp")) + "  " +
           column(printable(text_of(e, "platform"), true), platform_width) + "  " +
           column(printable(text_of(e, "title"), true), title_width) + "  " +
           printable(text_of(e, "id"), true);
    out += '\n';
    after_row(e, out);
  }
  return out;
}

}  // namespace

std::string search_table(const json& answer, bool bold) {
  const json& results = list_of(answer, "results");
  if (results.empty()) return "No conversation matches.\n";
  return rows(results, [bold](const json& result, std::string& out) {
    const auto passage = result.find("passage");
    std::string line;
    if (passage != result.end() && passage->is_object()) {
      std::vector<std::string> terms;
      if (const auto list = passage->find("terms"); list != passage->end() && list->is_array()) {
        for (const json& term : *list) {
          if (term.is_string()) terms.push_back(term.get<std::string>());
        }
      }
      line = highlighted(text_of(*passage, "text"), terms, bold);
    } else {
      line = printable(text_of(result, "summary"), true);
    }
    out += INDENT + line + '\n';
  });
}

std::string recent_table(const json& answer) {
  const json& chats = list_of(answer, "chats");
  const auto total = static_cast<long long>(number_of(answer, "total"));
  if (chats.empty()) return "No conversation is stored.\n";
  return rows(chats, [](const json&, std::string&) {}) + "The " + std::to_string(chats.size()) +
         " newest of " + std::to_string(total) + " stored conversations.\n";
}

std::string chat_page(const json& chat) {
  if (!chat.is_object()) throw ServiceFailed("the service answered without a conversation");
  std::string content = printable(text_of(chat, "content"), false);
  if (!content.empty() && content.back() != '\n') content += '\n';
  return "Title:    " + printable(text_of(chat, "title"), true) + "\n" +
         "Platform: " + printable(text_of(chat, "platform"), true) + "\n" +
         "Date:     " + utc_date_time(number_of(chat, "timestamp")) + "\n" +
         "URL:      " + printable(text_of(chat, "url"), true) + "\n" +
         "Id:       " + printable(text_of(chat, "id"), true) + "\n\n" + content;
}

}  // namespace ostrivane::cli
