// The hand-written conversations and queries of the retrieval evaluation sets (bench/retrieval/),
// read as raw material for the benchmarks that need real language at a scale the sets do not have.
#ifndef OSTRIVANE_BENCH_CONVERSATION_CORPUS_H_
#define OSTRIVANE_BENCH_CONVERSATION_CORPUS_H_

#include <filesystem>
#include <string>
#include <vector>

namespace ostrivane::bench {

// One conversation of a set: its title (or subject, or topic) and its turns, each beginning with
// its speaker ("User: " or "Assistant: ").
struct SourceConversation {
  std::string title;
  std::vector<std::string> turns;
};

struct ConversationCorpus {
  std::vector<SourceConversation> conversations;  // every set's, in file order
  std::vector<std::string> queries;               // every set's evaluation queries, in file order
};

// The directory of the evaluation sets in the source tree.
std::filesystem::path retrieval_directory();

// Reads memory/*.json (in name order), subjects.json and filler.json under `dir`. Throws
// std::runtime_error naming the file when one is missing or not of the sets' shape.
ConversationCorpus load_corpus(const std::filesystem::path& dir = retrieval_directory());

// The sentences of `text` in order, each ending after '.', '?' or '!' followed by white space, or
// at a line break; trimmed, empty ones dropped. A leading "User: " or "Assistant: " is kept with the
// first sentence of a turn. Linear in the text.
std::vector<std::string> sentences(const std::string& text);

// The number of words (runs of characters other than white space) in `text`.
std::size_t word_count(const std::string& text);

}  // namespace ostrivane::bench

#endif  // OSTRIVANE_BENCH_CONVERSATION_CORPUS_H_
