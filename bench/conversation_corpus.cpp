#include "conversation_corpus.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ostrivane::bench {

namespace {

nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(path.string() + ": " + error.what());
  }
}

// Adds the conversations of `entries`, titled by the first of `title_keys` each has.
void add_conversations(const nlohmann::json& entries, const std::vector<std::string>& title_keys,
                       const std::filesystem::path& path, ConversationCorpus& corpus) {
  try {
    for (const auto& entry : entries) {
      SourceConversation conversation;
      for (const auto& key : title_keys) {
        if (entry.contains(key)) {
          conversation.title = entry.at(key).get<std::string>();
          break;
        }
      }
      for (const auto& turn : entry.at("chat")) conversation.turns.push_back(turn.get<std::string>());
      corpus.conversations.push_back(std::move(conversation));
      if (entry.contains("query")) corpus.queries.push_back(entry.at("query").get<std::string>());
    }
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(path.string() + ": " + error.what());
  }
}

}  // namespace

std::filesystem::path retrieval_directory() { return OSTRIVANE_RETRIEVAL_DIR; }

ConversationCorpus load_corpus(const std::filesystem::path& dir) {
  ConversationCorpus corpus;
  std::vector<std::filesystem::path> sets;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "memory")) {
    if (entry.path().extension() == ".json") sets.push_back(entry.path());
  }
  std::sort(sets.begin(), sets.end());
  if (sets.empty()) throw std::runtime_error("no evaluation set in " + (dir / "memory").string());
  for (const auto& path : sets) {
    const auto set = read_json(path);
    if (!set.contains("conversations") || !set.contains("queries")) {
      throw std::runtime_error(path.string() + ": no conversations or queries");
    }
    add_conversations(set["conversations"], {"title"}, path, corpus);
    for (const auto& query : set["queries"]) corpus.queries.push_back(query.at("query").get<std::string>());
  }
  add_conversations(read_json(dir / "subjects.json"), {"subject"}, dir / "subjects.json", corpus);
  add_conversations(read_json(dir / "filler.json"), {"topic"}, dir / "filler.json", corpus);
  return corpus;
}

std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  const auto flush = [&] {
    const auto first = current.find_first_not_of(" \t");
    const auto last = current.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(current.substr(first, last - first + 1));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      flush();
      continue;
    }
    current += c;
    const bool ender = c == '.' || c == '?' || c == '!';
    if (ender && (i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])))) {
      flush();
    }
  }
  flush();
  return out;
}

std::size_t word_count(const std::string& text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace ostrivane::bench
