// A store of N generated long conversations, cheap to make at 100,000, whose windows are clustered
// as real embeddings are, so that an approximate index's recall and cost mean something.
//
// Topic centres are the model's embeddings of CENTRES sentences of the evaluation sets
// (conversation_corpus.h), so they lie where real text lies, and sentences of one set conversation
// are near one another as related subjects are. Each conversation is about one to three topics
// (the later ones, mostly, from the same set conversation as the first); each of its windows is
// one of its topics' centres plus Gaussian noise of a norm drawn evenly in [0.8, 1.4], normalised;
// a query is drawn the same way with noise in [0.7, 1.1]. Every conversation has the windows the
// service makes for about 1,500 English words, and one for its title. Its words (1,500, in
// sentences of twelve, speakers taking turns every four) are drawn with Zipf's law (exponent 1)
// from the sets' words by frequency followed by 20,000 made-up ones, so that a ten-word query
// holds stop words, common words and rare ones.
#ifndef OSTRIVANE_BENCH_GENERATED_STORE_H_
#define OSTRIVANE_BENCH_GENERATED_STORE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "conversation_corpus.h"

namespace ostrivane::bench {

inline constexpr std::size_t CENTRES = 3000;

struct GeneratedStore {
  std::filesystem::path directory;  // the store's directory (store.sqlite3)
  std::size_t conversations;
  std::size_t windows;              // of all the conversations
  std::vector<float> centres;       // CENTRES embeddings, row after row
};

// The id of the i-th generated conversation: a UUID as the service makes them.
std::string generated_id(std::size_t i);

// The store of `conversations` generated conversations in `cache`/generated-N/store, made there
// first when missing (with `threads` threads for the vectors and words, in transactions of
// thousands; the centres are cached in `cache` too). The same N gives the same store on every
// machine. A store made by another version of this generator is made again. Throws what the
// store throws, std::runtime_error when `cache` cannot be written. Never changes a store made
// before: callers open a copy.
GeneratedStore cached_generated_store(const std::filesystem::path& cache, std::size_t conversations,
                                      unsigned threads);

// `count` query embeddings drawn as the store's windows are (see above), row after row, the same
// on every call.
std::vector<float> clustered_queries(const GeneratedStore& store, std::size_t count);

// `count` ten-word texts: the first ten words of sentences of the sets (of ten words or more),
// drawn with a fixed seed.
std::vector<std::string> ten_word_queries(const ConversationCorpus& corpus, std::size_t count);

// Words drawn with Zipf's law over the sets' words and then made-up ones (see above).
// Copies are independent; one object is not thread-safe.
class ZipfWords {
 public:
  ZipfWords(const ConversationCorpus& corpus, std::uint64_t seed);

  // Starts the draws again from `seed`: the same seed, the same texts.
  void reseed(std::uint64_t seed) { random_.seed(seed); }

  // `words` words of chat text, in sentences of twelve, the speakers taking turns every four.
  std::string conversation(int words);

  // `words` words, in sentences of twelve.
  std::string text(int words);

 private:
  std::vector<std::string> vocabulary_;
  std::discrete_distribution<std::size_t> ranks_;
  std::mt19937_64 random_;
};

}  // namespace ostrivane::bench

#endif  // OSTRIVANE_BENCH_GENERATED_STORE_H_
