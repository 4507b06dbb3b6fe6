// The ingest step by name: summarise a conversation, then store it. The ingest route calls it, and
// so does any other way into the service that must store a conversation exactly as an ingest does.

#ifndef OSTRIVANE_ROUTES_INGEST_H_
#define OSTRIVANE_ROUTES_INGEST_H_

#include <stdexcept>
#include <string>
#include <string_view>

#include "api/requests.h"
#include "base/console.h"
#include "db.h"

namespace ostrivane {

// The signature of the summariser an ingest calls.
using Summarizer = std::string (*)(std::string_view text, int max_sentences);

// The store refused a conversation that had been summarised; what() is its message. Nothing was
// stored.
class StoringFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Prints the heading of an ingest on `console`: "--- INGESTING ---", "Platform: <platform>",
// "Content Length: <code points>" and "Preview: <first 100 code points>...".
void announce_ingest(const ChatLog& log, Console& console);

// Stores `log` as an ingest does and returns what became of it: prints the heading
// (announce_ingest), summarises the content in at most six sentences with `summarize`, prints
// "Generated Summary: <first 50 code points>...", stores the conversation, its summary and its
// timestamp with MemoryDB::store_chat (which may print its own lines) and prints
// "Stored (Upsert) with ID: <id>" when it wrote. When the store throws, prints
// "Error storing: <what>" and throws StoringFailed with that text. A failure of `summarize`
// propagates unchanged, with nothing stored. Thread-safe as `db` is.
StoredChat store_conversation(const ChatLog& log, Summarizer summarize, MemoryDB& db,
                              Console& console);

}  // namespace ostrivane

#endif  // OSTRIVANE_ROUTES_INGEST_H_
