#include "routes/chat_search.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/parallel_parts.h"
#include "search/window_coverage.h"
#include "tokenizer/word_terms.h"

namespace ostrivane {
namespace {

// The bytes of content worth a thread of their own.
constexpr std::size_t PART_BYTES = 64 * 1024;

}  // namespace

SearchPool gather_candidates(const std::string& query, std::int64_t depth, ChatFilter filter,
                             std::int64_t now, const search::CivilZone& zone, MemoryDB& db) {
  SearchPool pool;
  if (depth <= 0) return pool;
  if (!filter.from && !filter.until) {
    pool.dates = search::find_date_phrase(query, now, zone);
    if (pool.dates && !pool.dates->year_guessed) {
      filter.from = pool.dates->from;
      filter.until = pool.dates->until;
    }
  }
  const std::string& keywords = pool.dates ? pool.dates->rest : query;
  SearchCandidates found = db.search_candidates(query, keywords, depth, filter);
  std::vector<double> weights;
  std::unordered_map<std::string, std::size_t> place;  // a query term's index in `weights`
  for (auto& [term, idf] : found.terms) {
    place.emplace(std::move(term), weights.size());
    weights.push_back(idf);
  }
  // Each candidate's words are read apart from the others', on the cores the search by meaning
  // has just left free.
  const std::size_t count = found.found.size();
  pool.hits.resize(count);
  std::vector<double> best_window(count, 0.0);
  std::size_t bytes = 0;
  for (const auto& candidate : found.found) bytes += candidate.chat.content.size();
  vectorstore::run_in_parts(count, bytes, PART_BYTES, [&](std::size_t first, std::size_t last) {
    std::vector<std::size_t> words;
    for (std::size_t i = first; i < last; ++i) {
      // A conversation that holds none of the query's words has neither hits nor a window of
      // them.
      if (found.found[i].coverage <= 0) continue;
      words.clear();
      for (const WordTerm& word : word_terms(found.found[i].chat.content)) {
        const auto term = place.find(word.text);
        words.push_back(term == place.end() ? search::OTHER_WORD : term->second);
        if (term != place.end()) pool.hits[i].push_back({word.begin, word.end});
      }
      best_window[i] = search::best_window_coverage(words, weights);
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    auto& [chat, coverage, window] = found.found[i];
    const bool in_dates = pool.dates && pool.dates->year_guessed &&
                          chat.timestamp >= pool.dates->from &&
                          chat.timestamp <= pool.dates->until;
    pool.measures.push_back({static_cast<std::int64_t>(i), *chat.distance, coverage,
                             best_window[i], in_dates});
    pool.windows.push_back(window);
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
  ChatSearch outcome{{}, pool.dates};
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
