#include "cli/tables.h"

#include <algorithm>

#include "cli/terminal_text.h"

namespace ostrivane::cli {
namespace {

// The widest columns, in terminal columns; longer platforms and titles are cut.
constexpr std::size_t PLATFORM_WIDTH = 12;
constexpr std::size_t TITLE_WIDTH = 50;
constexpr char INDENT[] = "    ";

const ChatResult& chat_of(const ChatResult& chat) { return chat; }
const ChatResult& chat_of(const FoundChat& found) { return found.chat; }

// The conversations of `list` as lines of aligned columns, in order; `after_row` adds what follows
// each row.
template <typename Item, typename AfterRow>
std::string rows(const std::vector<Item>& list, AfterRow after_row) {
  std::size_t platform_width = 0;
  std::size_t title_width = 0;
  for (const Item& item : list) {
    platform_width = std::max(platform_width, display_width(printable(chat_of(item).platform, true)));
    title_width = std::max(title_width, display_width(printable(chat_of(item).title, true)));
  }
  platform_width = std::min(platform_width, PLATFORM_WIDTH);
  title_width = std::min(title_width, TITLE_WIDTH);
  const std::size_t rank_width = std::to_string(list.size()).size();
  std::string out;
  std::size_t rank = 0;
  for (const Item& item : list) {
    const ChatResult& chat = chat_of(item);
    const std::string number = std::to_string(++rank);
    out.append(rank_width - number.size(), ' ');
    out += number + "  " + utc_date(chat.timestamp) + "  " +
           column(printable(chat.platform, true), platform_width) + "  " +
           column(printable(chat.title, true), title_width) + "  " + printable(chat.id, true);
    out += '\n';
    after_row(item, out);
  }
  return out;
}

}  // namespace

std::string search_table(const std::vector<FoundChat>& found, bool bold) {
  if (found.empty()) return "No conversation matches.\n";
  return rows(found, [bold](const FoundChat& result, std::string& out) {
    const std::string line = result.passage.text.empty()
                                 ? printable(result.chat.summary, true)
                                 : highlighted(result.passage.text, result.passage.terms, bold);
    out.append(INDENT).append(result.weak ? "(weak match) " : "").append(line) += '\n';
  });
}

std::string recent_table(const client::ChatListing& listing) {
  if (listing.chats.empty()) return "No conversation is stored.\n";
  const std::size_t listed = listing.chats.size();
  const std::string rows_text = rows(listing.chats, [](const ChatResult&, std::string&) {});
  if (listing.total == 1) return rows_text + "The 1 stored conversation.\n";
  return rows_text + (listed == 1 ? "The newest" : "The " + std::to_string(listed) + " newest") +
         " of " + std::to_string(listing.total) + " stored conversations.\n";
}

std::string chat_page(const ChatResult& chat) {
  std::string content = printable(chat.content, false);
  if (!content.empty() && content.back() != '\n') content += '\n';
  return "Title:    " + printable(chat.title, true) + "\n" +
         "Platform: " + printable(chat.platform, true) + "\n" +
         "Date:     " + utc_date_time(chat.timestamp) + "\n" +
         "URL:      " + printable(chat.url, true) + "\n" +
         "Id:       " + printable(chat.id, true) + "\n\n" + content;
}

}  // namespace ostrivane::cli
