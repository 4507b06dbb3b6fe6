/*
 * Builds benchmark conversations by splicing turns of a corpus, and writes them with their
 * embeddings into a vector store. For one index, a seeded generator fixes the length, an opening
 * source and further sources; their turns are thinned sentence by sentence and joined into one
 * document with its metadata. Worker threads compose and embed a batch at a time, then a single
 * thread replaces repeated documents before the batch is added. The queries come from the same
 * corpus, so they ask about text the stored conversations are made of.
 */
#include "real_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "conversation_corpus.h"
#include "summarizer.h"
#include "support/model.h"
#include "vectorstore/vector_store.h"

namespace ostrivane::bench {

namespace {

// As the service's ingest summarises.
constexpr int SUMMARY_SENTENCES = 6;
constexpr std::size_t SHORTEST = 200;
// In words. It bounds both the drawn length and the running total in add_turns, whereas SHORTEST
// bounds the drawn length only: a corpus with too little text yields a shorter conversation.
constexpr std::size_t LONGEST = 1500;

// `turn` with each of its sentences but the first left out with probability 0.25, its lines and
// paragraphs kept where anything of them is left: conversations that share a set conversation's
// turns then share no window word for word.
std::string vary(const std::string& turn, std::mt19937_64& random) {
  std::bernoulli_distribution left_out(0.25);
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start <= turn.size()) {
    const std::size_t end = std::min(turn.find("\n\n", start), turn.size());
    std::string paragraph;
    std::size_t line_start = start;
    while (line_start < end) {
      const std::size_t line_end = std::min(turn.find('\n', line_start), end);
      std::string line;
      for (const auto& sentence : sentences(turn.substr(line_start, line_end - line_start))) {
        // While first is true the draw is skipped, so a turn with any sentence keeps at least one.
        if (!first && left_out(random)) continue;
        first = false;
        line += (line.empty() ? "" : " ") + sentence;
      }
      if (!line.empty()) paragraph += (paragraph.empty() ? "" : "\n") + line;
      line_start = line_end + 1;
    }
    if (!paragraph.empty()) out += (out.empty() ? "" : "\n\n") + paragraph;
    // Steps over the blank line. In the last paragraph end is turn.size(), so start passes it and
    // the loop stops.
    start = end + 2;
  }
  return out;
}

// Adds the turns of `source` from pair `first_pair` on, varied, pair by pair (a pair left out with
// probability 0.2), until `words` reaches `target`; the turn that would pass LONGEST is cut after
// its last sentence that fits.
void add_turns(const SourceConversation& source, std::size_t first_pair, std::size_t target,
               std::mt19937_64& random, std::vector<std::string>& turns, std::size_t& words) {
  std::bernoulli_distribution left_out(0.2);
  // Turns 2p and 2p + 1 form pair p. The first pair is never left out, so a source that has it
  // contributes something. Reaching the target stops the loop between the two turns of a pair as
  // well.
  for (std::size_t t = 2 * first_pair; t < source.turns.size() && words < target; t += 2) {
    if (t > 2 * first_pair && left_out(random)) continue;
    for (std::size_t u = t; u < std::min(t + 2, source.turns.size()) && words < target; ++u) {
      const std::string turn = vary(source.turns[u], random);
      const std::size_t length = word_count(turn);
      if (words + length <= LONGEST) {
        turns.push_back(turn);
        words += length;
        continue;
      }
      // With 1,400 words so far and a turn of 150, whole sentences are taken while the total stays
      // within 1,500, so at most 100 more words. Raising words to target afterwards ends both
      // loops, even if no sentence fitted.
      std::string cut;
      for (const auto& sentence : sentences(turn)) {
        const std::size_t more = word_count(sentence);
        if (words + more > LONGEST) break;
        cut += cut.empty() ? sentence : " " + sentence;
        words += more;
      }
      if (!cut.empty()) turns.push_back(std::move(cut));
      words = std::max(words, target);  // nothing more fits
    }
  }
}

// All draws come from one generator in a fixed sequence, so adding, removing or reordering a draw
// changes every conversation composed.
std::string compose(const ConversationCorpus& corpus, std::size_t k, std::uint64_t seed) {
  const auto& sources = corpus.conversations;
  std::mt19937_64 random(seed);
  const std::size_t target = std::uniform_int_distribution<std::size_t>(SHORTEST, LONGEST)(random);
  std::uniform_int_distribution<std::size_t> any(0, sources.size() - 1);
  std::vector<std::string> turns;
  std::size_t words = 0;
  // The opening subject takes a third to two thirds of the length, so that every conversation
  // changes subject at least once.
  const auto opening = static_cast<std::size_t>(
      static_cast<double>(target) * std::uniform_real_distribution<double>(1.0 / 3, 2.0 / 3)(random));
  add_turns(sources[k % sources.size()], 0, std::max(opening, std::size_t{1}), random, turns, words);
  // Past the opening subject, others from somewhere in their first half until the length is
  // reached (a bound on them, for a corpus of empty conversations).
  for (int o = 0; words < target && o < 64; ++o) {
    const auto& source = sources[any(random)];
    // Rounded up, so a last turn without a partner counts as a pair: 7 turns make 4 pairs, and the
    // start is drawn from pairs 0 to 2. A source without turns gives 0 pairs and adds nothing.
    const std::size_t pairs = (source.turns.size() + 1) / 2;
    add_turns(source, std::uniform_int_distribution<std::size_t>(0, pairs / 2)(random), target,
              random, turns, words);
  }
  std::string text;
  for (const auto& turn : turns) text += (text.empty() ? "" : "\n\n") + turn;
  return text;
}

}  // namespace

vectorstore::Record composed_conversation(const ConversationCorpus& corpus, std::size_t k,
                                          std::uint64_t variant) {
  if (corpus.conversations.empty()) throw std::invalid_argument("no conversation to compose from");
  // The product wraps modulo 2^64; as the multiplier is odd, different k still get different seeds
  // for the same variant.
  const std::string text = compose(corpus, k, 0x9e3779b97f4a7c15ULL * (k + 1) + variant);
  const std::string& title = corpus.conversations[k % corpus.conversations.size()].title;
  return {"real-" + std::to_string(k), text,
          vectorstore::Metadata{{"platform", std::string("ChatGPT")},
                                {"timestamp", 1.7e9 + 600.0 * static_cast<double>(k)},
                                {"title", title},
                                {"url", "https://chat.example/c/real-" + std::to_string(k)},
                                {"summary", summarize(text, SUMMARY_SENTENCES)}}};
}

std::vector<std::string> composed_queries(const ConversationCorpus& corpus, std::size_t count) {
  std::vector<std::string> queries = corpus.queries;
  std::vector<std::string> pool;
  for (const auto& conversation : corpus.conversations) {
    for (const auto& turn : conversation.turns) {
      for (auto& sentence : sentences(turn)) {
        // The speaker label goes before the words are counted, so it neither lengthens a sentence
        // nor ends up in a query.
        for (const char* speaker : {"User: ", "Assistant: "}) {
          if (sentence.starts_with(speaker)) sentence.erase(0, std::string(speaker).size());
        }
        const std::size_t words = word_count(sentence);
        if (words >= 6 && words <= 20) pool.push_back(std::move(sentence));
      }
    }
  }
  // unique removes only neighbouring repeats, hence the sort. The shuffle does not depend on
  // count, so a smaller count gives a prefix of what a larger one gives.
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  std::mt19937_64 random(17);
  std::shuffle(pool.begin(), pool.end(), random);
  pool.resize(std::min(pool.size(), count));
  queries.insert(queries.end(), pool.begin(), pool.end());
  return queries;
}

void write_real_store(const std::filesystem::path& dir, const ConversationCorpus& corpus,
                      std::size_t count, unsigned threads) {
  if (std::filesystem::exists(dir / "store.sqlite3")) {
    throw std::runtime_error(dir.string() + " holds a store already");
  }
  vectorstore::Store store(dir, testing::shared_embedder());
  auto& collection = store.get_or_create_collection("chat_history", {{"hnsw:space", std::string("cosine")}});
  constexpr std::size_t BATCH = 256;
  const auto started = std::chrono::steady_clock::now();
  std::set<std::string> documents;
  std::size_t windows = 0;
  for (std::size_t first = 0; first < count; first += BATCH) {
    const std::size_t size = std::min(BATCH, count - first);
    std::vector<vectorstore::Record> records(size);
    std::vector<std::vector<float>> embeddings(size);
    std::atomic<std::size_t> next = 0;
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // Each index is claimed by one thread, which writes only its own elements of the presized
        // vectors, so no lock is needed around them.
        for (std::size_t i = next++; i < size; i = next++) {
          records[i] = composed_conversation(corpus, first + i, 0);
          embeddings[i] = collection.embed_record(records[i]);
        }
      });
    }
    // Destroying the jthreads joins them; records and embeddings must be complete before the loop
    // below reads them.
    workers.clear();
    for (std::size_t i = 0; i < size; ++i) {
      // Runs on one thread in index order, against the documents of all batches so far, so which
      // conversation gets redrawn does not depend on thread timing. A redrawn record needs a new
      // embedding too.
      for (std::uint64_t variant = 1; !documents.insert(records[i].document).second; ++variant) {
        records[i] = composed_conversation(corpus, first + i, variant);
        embeddings[i] = collection.embed_record(records[i]);
      }
      // A record's window vectors lie end to end: at dimension 384, 1,152 floats are 3 windows.
      windows += embeddings[i].size() / collection.dimension();
    }
    collection.add_embedded(records, embeddings);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu of %zu conversations, %zu windows, %.0f s\n", first + size, count, windows,
                seconds);
    std::fflush(stdout);
  }
}

}  // namespace ostrivane::bench
