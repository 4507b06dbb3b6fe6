#include "routes/chat_search.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "search/fused_ranking.h"
#include "search/passage.h"
#include "tokenizer/word_terms.h"

namespace ostrivane {

ChatSearch find_chats(const std::string& query, std::int64_t limit, ChatFilter filter,
                      std::int64_t now, const search::CivilZone& zone, MemoryDB& db,
                      const CrossEncoder* /*reranker*/) {
  if (limit <= 0) return {};
  ChatSearch outcome;
  if (!filter.from && !filter.until) {
    outcome.dates = search::find_date_phrase(query, now, zone);
    if (outcome.dates) {
      filter.from = outcome.dates->from;
      filter.until = outcome.dates->until;
    }
  }
  const std::string& keywords = outcome.dates ? outcome.dates->rest : query;
  std::vector<ChatResult> chats;
  std::vector<std::size_t> windows;
  std::vector<search::Candidate> measures;
  db.search_candidates(query, keywords, std::max(limit, SEARCH_DEPTH), filter,
                       [&](ChatResult chat, double coverage, std::size_t window) {
                         measures.push_back(
                             {static_cast<std::int64_t>(chats.size()), *chat.distance, coverage});
                         windows.push_back(window);
                         chats.push_back(std::move(chat));
                       });
  const KeywordQuery words = parse_keyword_query(keywords);
  const std::unordered_set<std::string> terms(words.terms.begin(), words.terms.end());
  for (const auto& ranked : search::rank_candidates(measures, limit, search::DEFAULT_WEIGHTS)) {
    const auto candidate = static_cast<std::size_t>(ranked.candidate.record);
    ChatResult& chat = chats[candidate];
    std::vector<search::TextSpan> hits;
    for (const WordTerm& term : word_terms(chat.content)) {
      if (terms.contains(term.text)) hits.push_back({term.begin, term.end});
    }
    // The windows are cut again only when no word of the query places the passage.
    std::optional<search::TextSpan> window;
    if (hits.empty()) window = db.window_span(chat.content, windows[candidate]);
    search::Passage passage = search::cut_passage(chat.content, hits, window);
    outcome.found.push_back({std::move(chat), std::move(passage)});
  }
  return outcome;
}

}  // namespace ostrivane
