#include "routes/ingest.h"

#include <exception>
#include <utility>

#include "base/code_points.h"
#include "routes/turn_merge.h"

namespace ostrivane {
namespace {

constexpr int SUMMARY_SENTENCES = 6;
constexpr std::size_t CONTENT_PREVIEW_CHARS = 100;
constexpr std::size_t SUMMARY_PREVIEW_CHARS = 50;

// What one attempt of an ingest writes, when it writes.
struct Plan {
  std::string content;
  ChatSuccession succession;
  bool merged = false;  // `content` is the union of the copy's turns and the stored ones
};

}  // namespace

void announce_ingest(const ChatLog& log, Console& console) {
  console.line("--- INGESTING ---");
  console.line("Platform: " + log.platform);
  console.line("Content Length: " + std::to_string(count_code_points(log.content)));
  console.line("Preview: " + std::string(first_code_points(log.content, CONTENT_PREVIEW_CHARS)) +
               "...");
}

StoredChat store_conversation(const ChatLog& log, Summarizer summarize, MemoryDB& db,
                              Console& console) {
  GatheredLines gathered(console);
  Console& lines = gathered.console();
  announce_ingest(log, lines);
  // The store's failures reach the client as a refusal; the summariser's propagate.
  const auto storing = [&](auto write) {
    try {
      return write();
    } catch (const std::exception& failure) {
      lines.line(std::string("Error storing: ") + failure.what());
      throw StoringFailed(failure.what());
    }
  };
  const bool has_url = log.url && !log.url->empty();
  for (;;) {
    const std::optional<ChatResult> previous = storing([&] {
      return has_url ? db.chat_by_url(*log.url) : std::optional<ChatResult>();
    });
    Plan plan{log.content, {}, false};
    if (previous) {
      plan.succession.made_from = previous->content;
      TurnMerge merge = merge_turns(previous->content, log.content);
      if (merge.kind == TurnMergeKind::KEEP_STORED) {
        lines.line("DEBUG: The stored copy of " + *log.url + " holds every turn of this one");
        const bool older =
            log.timestamp && *log.timestamp < previous->timestamp;
        return {previous->id, older ? StoreOutcome::KEPT : StoreOutcome::MERGED};
      }
      if (merge.kind == TurnMergeKind::MERGE) {
        lines.line("DEBUG: Merging with the stored turns of " + *log.url);
        plan.content = std::move(merge.text);
        plan.merged = true;
      }
      plan.succession.keep_replaced = merge.kind == TurnMergeKind::REPLACE;
    }
    const std::string summary = summarize(plan.content, SUMMARY_SENTENCES);
    lines.line("Generated Summary: " +
               std::string(first_code_points(summary, SUMMARY_PREVIEW_CHARS)) + "...");
    StoredChat stored = storing([&] {
      return db.store_chat(log.platform, plan.content, log.title, log.url, summary, log.timestamp,
                           plan.succession, lines);
    });
    // Another write of the URL came between the merge and this one: merge with what it wrote.
    if (stored.outcome == StoreOutcome::STALE) continue;
    if (stored.outcome == StoreOutcome::UPDATED && plan.merged) stored.outcome = StoreOutcome::MERGED;
    if (stored.outcome == StoreOutcome::ADDED || stored.outcome == StoreOutcome::UPDATED ||
        stored.outcome == StoreOutcome::MERGED) {
      lines.line("Stored (Upsert) with ID: " + stored.id);
    }
    return stored;
  }
}

}  // namespace ostrivane
