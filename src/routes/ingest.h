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

// Stores `log` as an ingest does and returns what became of it, its lines gathered and printed on
// `console` together once it is done (GatheredLines), so that concurrent ingests do not mix them:
// prints the heading (announce_ingest); when a conversation with its URL is stored, merges the
// two by their turns (merge_turns, turn_merge.h): a copy whose turns are all among the stored
// ones (KEEP_STORED) writes nothing and prints "DEBUG: The stored copy of <url> holds every turn
// of this one", its outcome KEPT for a timestamp older than the stored one's, MERGED otherwise;
// every other copy is written: the same turns or a copy holding every stored turn as it is, a
// copy overlapping the stored turns as their union (MERGED once written, printing
// "DEBUG: Merging with the stored turns of <url>"), and a changed conversation as it is, the
// replaced content kept recoverable (MemoryDB::replaced_chats). It summarises what it writes in
// at most six sentences with `summarize`, prints "Generated Summary: <first 50 code points>...",
// stores it with its summary and timestamp with MemoryDB::store_chat (which may print its own
// lines) on the terms of the merge, and prints "Stored (Upsert) with ID: <id>" when it wrote.
// When another write of the URL came between the merge and the write, merges again. When the
// store throws, prints "Error storing: <what>" and throws StoringFailed with that text. A failure
// of `summarize` propagates unchanged, with nothing stored. Thread-safe as `db` is. Costs the
// merge, linear in the two texts, and the store's write (docs/benchmarks.md).
StoredChat store_conversation(const ChatLog& log, Summarizer summarize, MemoryDB& db,
                              Console& console);

}  // namespace ostrivane

#endif  // OSTRIVANE_ROUTES_INGEST_H_
