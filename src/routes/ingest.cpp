#include "routes/ingest.h"

#include <exception>

#include "base/code_points.h"

namespace ostrivane {
namespace {

constexpr int SUMMARY_SENTENCES = 6;
constexpr std::size_t CONTENT_PREVIEW_CHARS = 100;
constexpr std::size_t SUMMARY_PREVIEW_CHARS = 50;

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
  announce_ingest(log, console);
  const std::string summary = summarize(log.content, SUMMARY_SENTENCES);
  console.line("Generated Summary: " +
               std::string(first_code_points(summary, SUMMARY_PREVIEW_CHARS)) + "...");
  StoredChat stored;
  try {
    stored = db.store_chat(log.platform, log.content, log.title, log.url, summary, log.timestamp);
  } catch (const std::exception& failure) {
    console.line(std::string("Error storing: ") + failure.what());
    throw StoringFailed(failure.what());
  }
  if (stored.outcome == StoreOutcome::ADDED || stored.outcome == StoreOutcome::UPDATED) {
    console.line("Stored (Upsert) with ID: " + stored.id);
  }
  return stored;
}

}  // namespace ostrivane
