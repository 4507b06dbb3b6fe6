// The search of POST /chats/search, by words and by meaning at once: the candidates MemoryDB
// draws from the store, measured by words over the whole conversation and its best window
// (search/window_coverage.h), ranked on one scale under the floor the caller chose
// (search/fused_ranking.h), each with the passage where it matched (search/passage.h), within
// the dates of the query's date phrase (search/date_phrases.h) when the request sets none.
#ifndef OSTRIVANE_ROUTES_CHAT_SEARCH_H_
#define OSTRIVANE_ROUTES_CHAT_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/conversation.h"
#include "db.h"
#include "search/date_phrases.h"
#include "search/fused_ranking.h"
#include "search/passage.h"

namespace ostrivane {

// Candidates of each kind (by meaning, by words) that find_chats ranks, unless asked for more.
inline constexpr std::int64_t SEARCH_DEPTH = 20;

// The candidates of one search, with what ranking them takes.
struct SearchPool {
  std::vector<ChatResult> chats;                   // each with its distance
  std::vector<search::Candidate> measures;         // `record` is the index in `chats`
  std::vector<std::size_t> windows;                // each one's nearest window
  std::vector<std::vector<search::TextSpan>> hits;  // where the query's words stand in each
  std::optional<search::DatePhrase> dates;         // the date phrase applied
};

// The candidates of `query` among the conversations `filter` lets through: those of
// MemoryDB::search_candidates at `depth`, each measured by meaning, by the words of the whole
// conversation and by those of its best window.
//
// When `filter` has neither `from` nor `until`, the query's date phrase as read at `now` in
// `zone` (search::find_date_phrase), if any, is returned under `dates`: one that names its year,
// or needs none ("last week", "in March 2024", "since Monday"), sets both dates of the filter;
// one whose year was guessed ("in February", "on 12 March") may name when something happened
// rather than when it was discussed, so it only lifts the candidates dated within its days
// (search::Candidate's `in_dates`). Either way its words are no words of the search, which would
// otherwise match "week" or "March" anywhere, while the meaning is still that of the whole
// query, which the model reads as a sentence. A filter with either date keeps the query whole
// and applies no phrase: the caller's dates win.
//
// The candidates' words are read on up to usable_cores() threads, this one among them, started
// for the call when their contents are long enough to be worth it. Thread-safe as MemoryDB is;
// throws what it and `zone` throw, and std::system_error when a thread cannot start. O(the
// candidates' reads + their content).
SearchPool gather_candidates(const std::string& query, std::int64_t depth, ChatFilter filter,
                             std::int64_t now, const search::CivilZone& zone, MemoryDB& db);

// The passage of candidate `candidate` of `pool`: search::cut_passage around the occurrences of
// the query's words in its content, or, when it holds none, from the start of its nearest
// window (of the content's start when that is its title's). O(its content).
search::Passage candidate_passage(const SearchPool& pool, std::size_t candidate,
                                  const MemoryDB& db);

// What find_chats found, and the date phrase it applied: as a lift when its year was guessed,
// else as a filter.
struct ChatSearch {
  std::vector<FoundChat> found;
  std::optional<search::DatePhrase> dates;
};

// The `limit` conversations that best match `query` by its words and by its meaning: the
// candidates of gather_candidates (SEARCH_DEPTH or `limit` of each kind, whichever is more)
// ranked by search::rank_candidates with DEFAULT_WEIGHTS under the rule of `floor`, each with
// its passage (candidate_passage), how it matched and whether weakly. Empty for limit <= 0.
// Thread-safe as MemoryDB is; throws what gather_candidates throws.
ChatSearch find_chats(const std::string& query, std::int64_t limit, ChatFilter filter,
                      search::Floor floor, std::int64_t now, const search::CivilZone& zone,
                      MemoryDB& db);

}  // namespace ostrivane

#endif  // OSTRIVANE_ROUTES_CHAT_SEARCH_H_
