// The service's answers as the terminal client prints them for a reader.
#ifndef OSTRIVANE_CLI_TABLES_H_
#define OSTRIVANE_CLI_TABLES_H_

#include <string>

#include <nlohmann/json.hpp>

namespace ostrivane::cli {

// Each takes an answer of the service, parsed, and returns the text to print, every line ended
// by '\n' and every text from the store passed through printable(). A member missing or of
// another type prints as empty (a number as 0); an answer without its list throws ServiceFailed.

// POST /chats/search's {"results"}: a line per result (rank, date, platform, title, id), then its
// passage indented on a line of its own, its terms in bold when `bold`; the summary stands in
// for a passage the service did not give.
std::string search_table(const nlohmann::json& answer, bool bold);

// GET /chats's {"chats", "total"}: a line per conversation (rank, date, platform, title, id),
// then how many of the stored conversations were listed.
std::string recent_table(const nlohmann::json& answer);

// GET /chats/{id}'s conversation: its title, platform, date, URL and id, a blank line, and its
// content on as many lines as it has.
std::string chat_page(const nlohmann::json& chat);

}  // namespace ostrivane::cli

#endif  // OSTRIVANE_CLI_TABLES_H_
