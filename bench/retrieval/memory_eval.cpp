// Ranking by words, by meaning and by both, measured in-process on bench/retrieval's sets.
//
// memory.py --corpus writes the stores (the hand-written memory set and the paraphrase set's
// three placements), their conversations and their queries, each query with its kind and half.
// This program writes each store through MemoryDB, as the service does, into a temporary home,
// takes every query's candidates (MemoryDB::search_candidates) and ranks them three ways: by
// distance alone ("meaning"), by words alone ("words") and fused with the floor left out
// ("fused"). It prints top-1 and top-5 per kind and half, then what the floor does: the share of
// the first five results it drops for the queries with no answer, and the share of right first
// results it keeps. With --tune it first chooses the weight and the two floors on the tuning
// half (docs/search.md says how) and reports with those; without it, with the service's own.
//
//   python3 bench/retrieval/memory.py --corpus /tmp/corpus.json
//   build/release/memory_eval /tmp/corpus.json [--tune]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.h"
#include "routes/chat_search.h"
#include "search/fused_ranking.h"
#include "support/fixed_environment.h"
#include "support/model.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using ostrivane::search::Candidate;
using ostrivane::search::FusionWeights;

constexpr std::int64_t DEPTH = ostrivane::SEARCH_DEPTH;
constexpr std::size_t TOP = 5;
const std::vector<std::string> KINDS = {"term", "fact", "title", "paraphrase", "none"};
const std::vector<std::string> HALVES = {"tuning", "held-out"};

struct Query {
  std::string kind;
  std::string half;
  std::optional<std::string> answer;  // the key of the right conversation
  std::vector<std::string> keys;      // each candidate's key
  std::vector<Candidate> candidates;  // record = the candidate's index in keys
};

// Candidates in the order of `before`; their keys.
template <typename Before>
std::vector<std::string> ordered(const Query& query, Before before) {
  std::vector<Candidate> sorted = query.candidates;
  std::stable_sort(sorted.begin(), sorted.end(), before);
  std::vector<std::string> keys;
  for (const auto& c : sorted) keys.push_back(query.keys[static_cast<std::size_t>(c.record)]);
  return keys;
}

std::vector<std::string> by_meaning(const Query& q) {
  return ordered(q, [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
}

std::vector<std::string> by_words(const Query& q) {
  std::vector<std::string> keys = ordered(q, [](const Candidate& a, const Candidate& b) {
    return a.coverage > b.coverage;
  });
  std::size_t matched = 0;
  for (const auto& c : q.candidates) matched += c.coverage > 0;
  keys.resize(matched);
  return keys;
}

std::vector<std::string> fused(const Query& q, FusionWeights weights, bool floor) {
  if (!floor) weights.words_floor = 0.0;  // every candidate passes
  std::vector<std::string> keys;
  for (const auto& r : ostrivane::search::rank_candidates(q.candidates, DEPTH, weights)) {
    keys.push_back(q.keys[static_cast<std::size_t>(r.candidate.record)]);
  }
  return keys;
}

std::optional<std::size_t> rank_of(const std::vector<std::string>& keys, const Query& q) {
  if (!q.answer) return std::nullopt;
  const auto it = std::find(keys.begin(), keys.end(), *q.answer);
  if (it == keys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys.begin()) + 1;
}

struct Shares {
  double top1 = 0;
  double top5 = 0;
};

template <typename Ranking>
Shares shares(const std::vector<const Query*>& group, Ranking ranking) {
  Shares s;
  if (group.empty()) return s;
  for (const Query* q : group) {
    const auto rank = rank_of(ranking(*q), *q);
    s.top1 += rank && *rank == 1;
    s.top5 += rank && *rank <= TOP;
  }
  s.top1 /= static_cast<double>(group.size());
  s.top5 /= static_cast<double>(group.size());
  return s;
}

struct FloorFigures {
  double dropped = 0;          // share of the first TOP results dropped, queries without an answer
  double kept = 0;             // share of right first results kept: terms, facts and titles
  double kept_paraphrase = 0;  // the same for the paraphrases
};

FloorFigures floor_figures(const std::vector<const Query*>& queries, const FusionWeights& w) {
  double before = 0, after = 0, right = 0, kept = 0, right_paraphrase = 0, kept_paraphrase = 0;
  for (const Query* q : queries) {
    const auto open = fused(*q, w, false);
    const auto floored = fused(*q, w, true);
    if (!q->answer) {
      before += static_cast<double>(std::min(open.size(), TOP));
      after += static_cast<double>(std::min(floored.size(), TOP));
    } else if (!open.empty() && open.front() == *q->answer) {
      const bool still = !floored.empty() && floored.front() == *q->answer;
      if (q->kind == "paraphrase") {
        ++right_paraphrase;
        kept_paraphrase += still;
      } else {
        ++right;
        kept += still;
      }
    }
  }
  return {before > 0 ? 1 - after / before : 0, right > 0 ? kept / right : 0,
          right_paraphrase > 0 ? kept_paraphrase / right_paraphrase : 0};
}

// Paraphrase queries that meaning alone ranks right first and the fused ranking does not.
std::size_t paraphrases_lost(const std::vector<const Query*>& queries, const FusionWeights& w) {
  std::size_t lost = 0;
  for (const Query* q : queries) {
    if (q->kind != "paraphrase") continue;
    const auto m = rank_of(by_meaning(*q), *q);
    const auto f = rank_of(fused(*q, w, false), *q);
    lost += m == 1u && f != 1u;
  }
  return lost;
}

std::vector<const Query*> select(const std::vector<Query>& all, const std::string& half,
                                 const std::string& kind = "") {
  std::vector<const Query*> group;
  for (const auto& q : all) {
    if (q.half == half && (kind.empty() || q.kind == kind)) group.push_back(&q);
  }
  return group;
}

// The weight and its power first, by the sum of top-1 and top-5 over the answerable kinds of the
// tuning half, losing no paraphrase that meaning ranks first; then the floors, dropping the most
// results of the queries without an answer while keeping at least 99% of the right first results
// of the memory set and 90% of the paraphrases' (whose right answers, hidden in small talk, can
// lie as far as the unanswerable queries' first results: see docs/search.md).
FusionWeights tune(const std::vector<Query>& all) {
  const auto tuning = select(all, "tuning");
  FusionWeights best = ostrivane::search::DEFAULT_WEIGHTS;
  double best_sum = -1;
  for (double power : {1.0, 2.0, 3.0, 4.0}) {
    for (double weight = 0.1; weight <= 2.0001; weight += 0.1) {
      FusionWeights w = best;
      w.word_weight = weight;
      w.word_power = power;
      if (paraphrases_lost(tuning, w) > 0) continue;
      double sum = 0;
      for (const auto& kind : KINDS) {
        if (kind == "none") continue;
        const Shares s = shares(select(all, "tuning", kind), [&](const Query& q) {
          return fused(q, w, false);
        });
        sum += s.top1 + s.top5;
      }
      if (sum > best_sum + 1e-9) {
        best_sum = sum;
        best = w;
      }
    }
  }
  double best_dropped = -1;
  FusionWeights chosen = best;
  // The nearest reach first, so that of equal choices the one that trusts a far lead least wins.
  for (double reach = 0.60; reach <= 0.80001; reach += 0.02) {
    for (double words = 0.40; words <= 0.70001; words += 0.05) {
      for (double meaning = 0.30; meaning <= 0.56001; meaning += 0.02) {
        for (double margin = 0.04; margin <= 0.24001; margin += 0.02) {
          FusionWeights w = best;
          w.words_floor = words;
          w.meaning_floor = meaning;
          w.meaning_margin = margin;
          w.meaning_reach = reach;
          const FloorFigures f = floor_figures(tuning, w);
          if (f.kept >= 0.99 && f.kept_paraphrase >= 0.90 && f.dropped > best_dropped + 1e-9) {
            best_dropped = f.dropped;
            chosen = w;
          }
        }
      }
    }
  }
  return chosen;
}

void report(const std::vector<Query>& all, const FusionWeights& w) {
  std::printf("weights: word_weight %.2f, word_power %.0f, words_floor %.2f, meaning_floor %.2f, "
              "meaning_margin %.2f, meaning_reach %.2f\n\n",
              w.word_weight, w.word_power, w.words_floor, w.meaning_floor, w.meaning_margin,
              w.meaning_reach);
  std::printf("%-11s%-10s%8s   meaning top-1 top-5   words top-1 top-5   fused top-1 top-5\n",
              "kind", "half", "queries");
  for (const auto& kind : KINDS) {
    if (kind == "none") continue;
    for (const auto& half : HALVES) {
      const auto group = select(all, half, kind);
      const Shares m = shares(group, by_meaning);
      const Shares wo = shares(group, by_words);
      const Shares f = shares(group, [&](const Query& q) { return fused(q, w, false); });
      std::printf("%-11s%-10s%8zu   %13.1f %5.1f   %11.1f %5.1f   %11.1f %5.1f\n", kind.c_str(),
                  half.c_str(), group.size(), 100 * m.top1, 100 * m.top5, 100 * wo.top1,
                  100 * wo.top5, 100 * f.top1, 100 * f.top5);
    }
  }
  std::printf("\nthe floor: first %zu results dropped for the queries without an answer; right "
              "first results kept (terms, facts, titles; paraphrases); paraphrases meaning ranks "
              "first that the fused ranking loses\n",
              TOP);
  for (const auto& half : HALVES) {
    const auto group = select(all, half);
    const FloorFigures f = floor_figures(group, w);
    std::printf("%-10s dropped %5.1f%%   kept %5.1f%%; %5.1f%%   paraphrases lost %zu\n",
                half.c_str(), 100 * f.dropped, 100 * f.kept, 100 * f.kept_paraphrase,
                paraphrases_lost(group, w));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: memory_eval CORPUS.json [--tune]\n";
    return 2;
  }
  const bool tuning = argc > 2 && std::string(argv[2]) == "--tune";
  std::ifstream in(argv[1]);
  const json corpus = json::parse(in);
  const auto& model = ostrivane::testing::shared_model();
  std::vector<Query> queries;
  for (const auto& store : corpus.at("stores")) {
    ostrivane::testing::TempDir home;
    ostrivane::testing::FixedEnvironment environment;
    environment.variables["HOME"] = home.path().string();
    std::ofstream sink("/dev/null");
    ostrivane::Console quiet(sink);
    ostrivane::MemoryDB db(model, quiet, ostrivane::vectorstore::StoreOptions::Check::on_open,
                           environment);
    std::map<std::string, std::string> key_of_url;
    for (const auto& c : store.at("conversations")) {
      const std::string url =
          "https://eval.invalid/" + store.at("name").get<std::string>() + "/" +
          c.at("key").get<std::string>();
      key_of_url[url] = c.at("key");
      std::optional<double> timestamp;
      if (c.contains("timestamp")) timestamp = c.at("timestamp").get<double>();
      db.store_chat(c.at("platform"), c.at("content"), c.at("title").get<std::string>(), url,
                    std::nullopt, timestamp);
    }
    for (const auto& q : store.at("queries")) {
      Query query{q.at("kind"), q.at("half"), std::nullopt, {}, {}};
      if (!q.at("answer").is_null()) query.answer = q.at("answer").get<std::string>();
      const std::string text = q.at("query");
      db.search_candidates(text, text, DEPTH, {},
                           [&](ostrivane::ChatResult chat, double coverage, std::size_t) {
                             query.candidates.push_back(
                                 {static_cast<std::int64_t>(query.keys.size()), *chat.distance,
                                  coverage});
                             query.keys.push_back(key_of_url.at(chat.url));
                           });
      queries.push_back(std::move(query));
    }
    std::cerr << store.at("name").get<std::string>() << ": done\n";
  }
  report(queries, tuning ? tune(queries) : ostrivane::search::DEFAULT_WEIGHTS);
  return 0;
}
