// The search of POST /chats/search, by words and by meaning at once: the candidates MemoryDB
// draws from the store, ranked on one scale (search/fused_ranking.h), each with the passage where
// it matched (search/passage.h), within the dates of the query's date phrase
// (search/date_phrases.h) when the request sets none.
#ifndef OSTRIVANE_ROUTES_CHAT_SEARCH_H_
#define OSTRIVANE_ROUTES_CHAT_SEARCH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/conversation.h"
#include "db.h"
#include "embedding/cross_encoder.h"
#include "search/date_phrases.h"

namespace ostrivane {

// Candidates of each kind (by meaning, by words) that find_chats ranks, unless asked for more.
inline constexpr std::int64_t SEARCH_DEPTH = 20;

// What find_chats found, and the date phrase it applied.
struct ChatSearch {
  std::vector<FoundChat> found;
  std::optional<search::DatePhrase> dates;
};

// The `limit` conversations that best match `query` by its words and by its meaning, among
// those `filter` lets through: the candidates (MemoryDB::search_candidates, SEARCH_DEPTH or
// `limit` of each kind, whichever is more) ranked by search::rank_candidates with
// DEFAULT_WEIGHTS, whose floor drops those matching neither by words nor closely enough by
// meaning. Each comes with its distance and the passage where it matched: search::cut_passage
// around the occurrences of the query's words in its content, or, when it holds none, from the
// start of its nearest window (of the content's start when that is its title's).
//
// When `filter` has neither `from` nor `until`, the query's date phrase as read at `now` in
// `zone` (search::find_date_phrase), if any, sets both and is returned under `dates`; its words
// are then no words of the search, which would otherwise match "week" or "March" anywhere, while
// the meaning is still that of the whole query, which the model reads as a sentence. A filter
// with either date keeps the query whole and applies no phrase: the caller's dates win.
//
// `reranker`, when given (not null), reranks the best candidates; it must outlive the call.
//
// Empty for limit <= 0. Thread-safe as MemoryDB is; throws what it and `zone` throw. O(the
// candidates' reads + their content).
ChatSearch find_chats(const std::string& query, std::int64_t limit, ChatFilter filter,
                      std::int64_t now, const search::CivilZone& zone, MemoryDB& db,
                      const CrossEncoder* reranker);

}  // namespace ostrivane

#endif  // OSTRIVANE_ROUTES_CHAT_SEARCH_H_
