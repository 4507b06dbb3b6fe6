// A store of conversations in real language, embedded by the real model: the ground on which an
// approximate index's recall means what it will mean for a user.
//
// The conversations are composed from the evaluation sets' hand-written ones (conversation_corpus.h):
// the k-th takes its title and its opening turns (a third to two thirds of its length) from the
// set's conversation k mod S (S of them), goes on with the turns of others drawn at random from
// somewhere in their first half, in pairs of a question and its answer, some pairs left out, and
// stops at a length drawn evenly between 200 and 1,500 words, so that it reads like a chat that
// changed subject. Every turn leaves out a quarter of its sentences (the first excepted), drawn at
// random, so that conversations seldom share a window word for word although the sets hold some
// 190,000 words and the 10,000 conversations about 8.5 million. The queries are the sets' evaluation
// queries and single sentences of the sets' turns (of six to twenty words).
#ifndef OSTRIVANE_BENCH_REAL_STORE_H_
#define OSTRIVANE_BENCH_REAL_STORE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "conversation_corpus.h"
#include "vectorstore/record.h"

namespace ostrivane::bench {

// The k-th of the composed conversations (k >= 0), with its id ("real-" and k), its metadata
// (platform, timestamp, title, url, summary as the service's ingest writes them). The same k and
// `variant` give the same record on every call and machine; another variant draws the k-th again
// (two short ones can come out the same). Throws std::invalid_argument for an empty corpus.
vectorstore::Record composed_conversation(const ConversationCorpus& corpus, std::size_t k,
                                          std::uint64_t variant);

// The queries: every evaluation query of the corpus, then `sentences` sentences of its turns (six
// to twenty words, drawn with a fixed seed, without repeats).
std::vector<std::string> composed_queries(const ConversationCorpus& corpus,
                                          std::size_t sentences);

// Writes conversations 0 .. count-1 (each the first variant unlike every one before it) into a new
// store in `dir` (its collection "chat_history", as
// the service names it), each embedded by `threads` threads through Collection::embed_record and
// added in transactions of a few hundred, printing progress on standard output. Throws what the
// store throws, std::runtime_error when `dir` holds a store already. Costs one model pass per
// window, about one window per 60 words.
void write_real_store(const std::filesystem::path& dir, const ConversationCorpus& corpus,
                      std::size_t count, unsigned threads);

}  // namespace ostrivane::bench

#endif  // OSTRIVANE_BENCH_REAL_STORE_H_
