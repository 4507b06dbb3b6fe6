// The search of POST /chats/search, by words and by meaning at once: the candidates MemoryDB
// draws from the store, ranked on one scale (search/fused_ranking.h), each with the passage where
// it matched (search/passage.h).
#ifndef OSTRIVANE_ROUTES_CHAT_SEARCH_H_
#define OSTRIVANE_ROUTES_CHAT_SEARCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "api/conversation.h"
#include "db.h"

namespace ostrivane {

// Candidates of each kind (by meaning, by words) that find_chats ranks, unless asked for more.
inline constexpr std::int64_t SEARCH_DEPTH = 20;

// The `limit` conversations that best match `query` by its words and by its meaning, among
// those `filter` lets through: the candidates (MemoryDB::search_candidates, SEARCH_DEPTH or
// `limit` of each kind, whichever is more) ranked by search::rank_candidates with
// DEFAULT_WEIGHTS, whose floor drops those matching neither by words nor closely enough by
// meaning. Each comes with its distance and the passage where it matched: search::cut_passage
// around the occurrences of the query's words in its content, or, when it holds none, from the
// start of its nearest window (of the content's start when that is its title's). Empty for
// limit <= 0. Thread-safe as MemoryDB is; throws what it throws. O(the candidates' reads +
// their content).
std::vector<FoundChat> find_chats(const std::string& query, std::int64_t limit,
                                  const ChatFilter& filter, MemoryDB& db);

}  // namespace ostrivane

#endif  // OSTRIVANE_ROUTES_CHAT_SEARCH_H_
