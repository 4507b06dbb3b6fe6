#include "generated_store.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "embedding/text_windows.h"
#include "summarizer.h"
#include "support/model.h"
#include "text_embeddings.h"
#include "vectorstore/tables/store_format.h"
#include "vectorstore/vector_store.h"

namespace ostrivane::bench {

namespace {

namespace fs = std::filesystem;

// Written into a cached store once it is whole; a store made by another version of the
// generator is made again. Changing what a store holds changes this. Stores of each format
// version are cached apart, so that a binary of an earlier format can still be measured.
constexpr char MADE_BY[] = "generated_store 1";
constexpr std::size_t MADE_UP = 20'000;
constexpr int WORDS = 1500;
constexpr std::size_t BATCH = 2000;
// As the service's ingest summarises.
constexpr int SUMMARY_SENTENCES = 6;

// Pronounceable made-up words, distinct by construction and from English ones.
std::string made_up_word(std::size_t rank) {
  static const char* const SYLLABLES[] = {"ka", "lo", "mi", "ren", "sa", "tu", "vel", "dor",
                                          "pi", "nu", "gar", "es", "lin", "mo", "qua", "zet"};
  std::string out = "z";
  do {
    out += SYLLABLES[rank % 16];
    rank /= 16;
  } while (rank > 0);
  return out;
}

// The sets' sentences of ten words or more, in a fixed order.
std::vector<std::string> long_sentences(const ConversationCorpus& corpus,
                                        std::vector<std::size_t>* sources = nullptr) {
  std::vector<std::string> out;
  for (std::size_t c = 0; c < corpus.conversations.size(); ++c) {
    for (const auto& turn : corpus.conversations[c].turns) {
      for (auto& sentence : sentences(turn)) {
        for (const char* speaker : {"User: ", "Assistant: "}) {
          if (sentence.starts_with(speaker)) sentence.erase(0, std::string(speaker).size());
        }
        if (word_count(sentence) < 10) continue;
        out.push_back(std::move(sentence));
        if (sources) sources->push_back(c);
      }
    }
  }
  return out;
}

// Adds noise of a norm drawn from [low, high] to `centre` and normalises, into `out`.
void draw_near(const float* centre, std::size_t dimension, double low, double high,
               std::mt19937_64& random, float* out) {
  std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(static_cast<double>(dimension)));
  const double scale = std::uniform_real_distribution<double>(low, high)(random);
  double norm = 0.0;
  std::vector<double> value(dimension);
  for (std::size_t j = 0; j < dimension; ++j) {
    value[j] = centre[j] + scale * normal(random);
    norm += value[j] * value[j];
  }
  norm = std::sqrt(norm);
  for (std::size_t j = 0; j < dimension; ++j) out[j] = static_cast<float>(value[j] / norm);
}

struct Centres {
  std::vector<float> values;           // row after row
  std::vector<std::size_t> source;     // the set conversation of each
  std::map<std::size_t, std::vector<std::size_t>> of_source;
};

// CENTRES sentences drawn with a fixed seed, embedded (cached as raw floats in `cache`).
Centres topic_centres(const fs::path& cache, const ConversationCorpus& corpus, unsigned threads) {
  std::vector<std::size_t> sources;
  auto pool = long_sentences(corpus, &sources);
  std::vector<std::size_t> order(pool.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937_64 random(29);
  std::shuffle(order.begin(), order.end(), random);
  if (order.size() < CENTRES) throw std::runtime_error("too few sentences for the topic centres");
  order.resize(CENTRES);
  const auto& model = testing::shared_model();
  const std::size_t dimension = model->dimension();
  Centres centres;
  centres.values.resize(CENTRES * dimension);
  for (std::size_t i = 0; i < CENTRES; ++i) {
    centres.source.push_back(sources[order[i]]);
    centres.of_source[sources[order[i]]].push_back(i);
  }
  const fs::path file = cache / ("centres-" + std::to_string(CENTRES) + ".f32");
  std::ifstream in(file, std::ios::binary);
  if (in.read(reinterpret_cast<char*>(centres.values.data()),
              static_cast<std::streamsize>(centres.values.size() * sizeof(float)))) {
    return centres;
  }
  std::vector<std::string> texts;
  for (const std::size_t i : order) texts.push_back(pool[i]);
  centres.values = embed_texts(texts, threads);
  fs::create_directories(cache);
  std::ofstream out(file.string() + ".part", std::ios::binary);
  out.write(reinterpret_cast<const char*>(centres.values.data()),
            static_cast<std::streamsize>(centres.values.size() * sizeof(float)));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
  fs::rename(file.string() + ".part", file);
  return centres;
}

// The windows the service makes for WORDS English words, title excepted.
std::size_t english_windows() {
  const auto& model = testing::shared_model();
  std::string english = "User: ";
  static const char* const COMMON[] = {"the", "of", "and", "to", "a", "in", "is", "you", "that",
                                       "it", "he", "was", "for", "on", "are", "as", "with"};
  for (int w = 0; w < WORDS; ++w) english += std::string(COMMON[(w * 7) % 17]) + (w % 12 == 11 ? ". " : " ");
  const auto pieces = model->tokenizer().pieces(english);
  return plan_windows(pieces.size(), sentence_starts(pieces, sentence_enders(model->tokenizer()))).size();
}

struct Conversation {
  vectorstore::Record record;
  std::vector<float> windows;
};

Conversation generate(std::size_t i, const Centres& centres, std::size_t windows,
                      ZipfWords& words) {
  const std::size_t dimension = centres.values.size() / CENTRES;
  std::mt19937_64 random(0x51ed2701ULL * (i + 1));
  words.reseed(random());
  std::uniform_int_distribution<std::size_t> any(0, CENTRES - 1);
  std::vector<std::size_t> topics{any(random)};
  const int more = std::uniform_int_distribution<int>(0, 2)(random);
  const auto& related = centres.of_source.at(centres.source[topics[0]]);
  for (int t = 0; t < more; ++t) {
    const bool near = std::bernoulli_distribution(0.7)(random) && related.size() > 1;
    topics.push_back(near ? related[std::uniform_int_distribution<std::size_t>(0, related.size() - 1)(random)]
                          : any(random));
  }
  Conversation out;
  out.windows.resize((windows + 1) * dimension);
  std::uniform_int_distribution<std::size_t> topic(0, topics.size() - 1);
  for (std::size_t w = 0; w <= windows; ++w) {
    draw_near(centres.values.data() + topics[topic(random)] * dimension, dimension, 0.8, 1.4,
              random, out.windows.data() + w * dimension);
  }
  std::string text = words.conversation(WORDS);
  std::string summary = summarize(text, SUMMARY_SENTENCES);
  out.record = {generated_id(i), std::move(text),
                vectorstore::Metadata{{"platform", std::string("bench")},
                                      {"timestamp", 1.7e9 + static_cast<double>(i)},
                                      {"title", words.text(4)},
                                      {"url", "https://chat.example/c/" + std::to_string(i)},
                                      {"summary", std::move(summary)}}};
  return out;
}

}  // namespace

std::string generated_id(std::size_t i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(i));
  return id;
}

ZipfWords::ZipfWords(const ConversationCorpus& corpus, std::uint64_t seed) : random_(seed) {
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& conversation : corpus.conversations) {
    for (const auto& turn : conversation.turns) {
      std::string word;
      for (const char c : turn + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
          word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
          ++counts[word];
          word.clear();
        }
      }
    }
  }
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (auto& [word, count] : counts) ranked.emplace_back(count, word);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (auto& entry : ranked) vocabulary_.push_back(std::move(entry.second));
  for (std::size_t i = 0; i < MADE_UP; ++i) vocabulary_.push_back(made_up_word(i));
  std::vector<double> weights(vocabulary_.size());
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  ranks_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
}

std::string ZipfWords::text(int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    out += vocabulary_[ranks_(random_)];
    out += w % 12 == 11 ? ". " : " ";
  }
  return out;
}

std::string ZipfWords::conversation(int words) {
  std::string out = "User: ";
  for (int w = 0; w < words; w += 48) {
    out += text(std::min(48, words - w));
    if (w + 48 < words) out += w / 48 % 2 == 0 ? "\nAssistant: " : "\nUser: ";
  }
  return out;
}

GeneratedStore cached_generated_store(const fs::path& cache, std::size_t conversations,
                                      unsigned threads) {
  const auto corpus = load_corpus();
  GeneratedStore store;
  store.conversations = conversations;
  const fs::path dir = cache / ("generated-" + std::to_string(conversations) + "-format-" +
                                std::to_string(vectorstore::FORMAT_VERSION));
  store.directory = dir / "store";
  const Centres centres = topic_centres(cache, corpus, threads);
  store.centres = centres.values;
  const std::size_t windows = english_windows();
  store.windows = conversations * (windows + 1);
  std::string made;
  std::getline(std::ifstream(dir / "complete"), made);
  if (made == MADE_BY) return store;

  fs::remove_all(dir);
  const auto started = std::chrono::steady_clock::now();
  const ZipfWords words(corpus, 0);
  const auto make_batch = [&](std::size_t first) {
    const std::size_t size = std::min(BATCH, conversations - first);
    std::vector<Conversation> batch(size);
    std::atomic<std::size_t> next = 0;
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, own = words]() mutable {
        for (std::size_t i = next++; i < size; i = next++) {
          batch[i] = generate(first + i, centres, windows, own);
        }
      });
    }
    return batch;
  };
  {
    vectorstore::Store written(store.directory, testing::shared_embedder());
    auto& collection =
        written.get_or_create_collection("chat_history", {{"hnsw:space", std::string("cosine")}});
    auto pending = std::async(std::launch::async, make_batch, 0);
    for (std::size_t first = 0; first < conversations; first += BATCH) {
      auto batch = pending.get();
      if (first + BATCH < conversations) pending = std::async(std::launch::async, make_batch, first + BATCH);
      std::vector<vectorstore::Record> records;
      std::vector<std::vector<float>> embeddings;
      for (auto& conversation : batch) {
        records.push_back(std::move(conversation.record));
        embeddings.push_back(std::move(conversation.windows));
      }
      collection.add_embedded(records, embeddings);
      std::printf("generated %zu of %zu conversations, %.0f s\n", first + batch.size(),
                  conversations,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      std::fflush(stdout);
    }
  }
  std::ofstream(dir / "complete") << MADE_BY << "\n";
  return store;
}

std::vector<float> clustered_queries(const GeneratedStore& store, std::size_t count) {
  const std::size_t dimension = store.centres.size() / CENTRES;
  std::vector<float> out(count * dimension);
  std::mt19937_64 random(31);
  std::uniform_int_distribution<std::size_t> any(0, CENTRES - 1);
  for (std::size_t q = 0; q < count; ++q) {
    draw_near(store.centres.data() + any(random) * dimension, dimension, 0.7, 1.1, random,
              out.data() + q * dimension);
  }
  return out;
}

std::vector<std::string> ten_word_queries(const ConversationCorpus& corpus, std::size_t count) {
  auto pool = long_sentences(corpus);
  std::mt19937_64 random(37);
  std::shuffle(pool.begin(), pool.end(), random);
  pool.resize(std::min(pool.size(), count));
  for (auto& sentence : pool) {
    std::size_t words = 0, at = 0;
    while (at < sentence.size() && words < 10) {
      at = sentence.find_first_not_of(' ', at);
      at = std::min(sentence.find(' ', at), sentence.size());
      ++words;
    }
    sentence.resize(at);
  }
  return pool;
}

}  // namespace ostrivane::bench
