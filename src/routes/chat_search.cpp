#include "routes/chat_search.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "search/window_coverage.h"
#include "tokenizer/word_terms.h"

namespace ostrivane {

SearchPool gather_candidates(const std::string& query, std::int64_t depth, ChatFilter filter,
                             std::int64_t now, const search::CivilZone& zone, MemoryDB& db) {
  SearchPool pool;
  if (depth <= 0) return pool;
  if (!filter.from && !filter.until) {
    pool.dates = search::find_date_phrase(query, now, zone);
    pool.dates_lift = pool.dates && pool.dates->year_guessed;
    if (pool.dates && !pool.dates_lift) {
      filter.from = pool.dates->from;
      filter.until = pool.dates->until;
    }
  }
  const std::string& keywords = pool.dates ? pool.dates->rest : query;
  SearchCandidates found = db.search_candidates(query, keywords, depth, filter);
  std::vector<search::QueryTerm> terms;
  std::unordered_set<std::string> weighted;
  for (auto& [term, idf] : found.terms) terms.push_back({std::move(term), idf});
  for (const auto& term : terms) weighted.insert(term.term);
  std::vector<std::string> texts;
  for (auto& [chat, coverage, window] : found.found) {
    // A conversation that holds none of the query's words has neither hits nor a window of them.
    std::vector<search::TextSpan> hits;
    double best_window = 0;
    if (coverage > 0) {
      texts.clear();
      for (const WordTerm& word : word_terms(chat.content)) {
        texts.push_back(word.text);
        if (weighted.contains(word.text)) hits.push_back({word.begin, word.end});
      }
      best_window = search::best_window_coverage(texts, terms);
    }
    const bool in_dates = pool.dates_lift && chat.timestamp >= pool.dates->from &&
                          chat.timestamp <= pool.dates->until;
    pool.measures.push_back({static_cast<std::int64_t>(pool.chats.size()), *chat.distance,
                             coverage, best_window, in_dates});
    pool.windows.push_back(window);
    pool.hits.push_back(std::move(hits));
    pool.chats.push_back(std::move(chat));
  }
  return pool;
}

search::Passage candidate_passage(const SearchPool& pool, std::size_t candidate,
                                  const MemoryDB& db) {
  const ChatResult& chat = pool.chats[candidate];
  const std::vector<search::TextSpan>& hits = pool.hits[candidate];
  // The windows are cut again only when no word of the query places the passage.
  std::optional<search::TextSpan> window;
  if (hits.empty()) window = db.window_span(chat.content, pool.windows[candidate]);
  return search::cut_passage(chat.content, hits, window);
}

ChatSearch find_chats(const std::string& query, std::int64_t limit, ChatFilter filter,
                      search::Floor floor, std::int64_t now, const search::CivilZone& zone,
                      MemoryDB& db) {
  if (limit <= 0) return {};
  SearchPool pool =
      gather_candidates(query, std::max(limit, SEARCH_DEPTH), std::move(filter), now, zone, db);
  ChatSearch outcome{{}, pool.dates, pool.dates_lift};
  for (const auto& ranked : search::rank_candidates(pool.measures, limit, search::DEFAULT_WEIGHTS,
                                                    search::floor_rule(floor))) {
    const auto candidate = static_cast<std::size_t>(ranked.candidate.record);
    search::Passage passage = candidate_passage(pool, candidate, db);
    outcome.found.push_back(
        {std::move(pool.chats[candidate]), std::move(passage), ranked.matched, ranked.weak});
  }
  return outcome;
}

}  // namespace ostrivane
