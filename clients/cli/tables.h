// The service's answers as the terminal client prints them for a reader.
#ifndef OSTRIVANE_CLI_TABLES_H_
#define OSTRIVANE_CLI_TABLES_H_

#include <string>
#include <vector>

#include "api/conversation.h"
#include "service_client/chat_answers.h"

namespace ostrivane::cli {

// Each takes an answer of the service, read (service_client/chat_answers.h), and returns the text
// to print, every line ended by '\n' and every text from the store passed through printable().
// Throws nothing but std::bad_alloc.

// The conversations a search found: a line per result (rank, date, platform, title, id), then its
// passage indented on a line of its own, its terms in bold when `bold`, after "(weak match) " for
// a weak one; the summary stands in for a passage without text. Both tables align their columns by display_width() and cut a
// platform to 12 columns and a title to 50.
std::string search_table(const std::vector<FoundChat>& found, bool bold);

// The newest conversations: a line per conversation (rank, date, platform, title, id), then how
// many of the stored conversations were listed ("The newest of 7 stored conversations." for one).
std::string recent_table(const client::ChatListing& listing);

// One conversation: its title, platform, date, URL and id, a blank line, and its content on as
// many lines as it has.
std::string chat_page(const ChatResult& chat);

}  // namespace ostrivane::cli

#endif  // OSTRIVANE_CLI_TABLES_H_
