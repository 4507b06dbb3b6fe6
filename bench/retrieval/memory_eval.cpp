// Ranking by words, by meaning and by both, measured in-process on bench/retrieval's sets.
//
// memory.py --corpus and threads.py --corpus write the stores (the hand-written memory set, the
// paraphrase set's three placements, the threads set), their conversations and their queries,
// each query with its kind, its half and its right answers ("answer", or "answers" when any of
// several counts), and, for the threads set, the day it is asked on. This program writes each
// store through MemoryDB, as the service does, into a temporary home, takes every query's
// candidates as POST /chats/search does (gather_candidates: the date phrase read on the day the
// query is asked, in UTC) and ranks them: by distance alone ("meaning"), by the whole record's
// words alone ("words") and fused, without a floor and under each floor, and fused then
// reranked: the cross-encoder (models/ms-marco-MiniLM-L6-v2) reads each candidate's title and
// passage with the query, and the first `depth` of the fused ranking are ordered again by
//     fused + weight × σ(logit),    σ(x) = 1 / (1 + e^-x),
// which keeps the fused score's say over a rare name the cross-encoder may not know. The service
// does not rerank (docs/search.md says why). It prints, per store,
// kind and half, the share of queries whose right answer comes first, among the first 5 and
// among the first 10; then, per floor and half, what the floor costs: the share of the right
// answers among the first ten that it keeps, the share of answerable queries it answers with
// nothing and the share of queries without an answer that it empties.
//
// With --tune it first chooses the weights and both floors on the tuning half (docs/search.md
// says how) and reports with those; without it, with the service's own. Writing the stores
// takes most of the time: --save FILE writes every query with its candidates' measures, and
// --measured FILE reads them back in place of the corpora, to tune again without the model.
//
//   python3 bench/retrieval/memory.py --corpus /tmp/memory.json
//   python3 bench/retrieval/threads.py --corpus /tmp/threads.json
//   build/release/memory_eval /tmp/memory.json /tmp/threads.json [--tune] [--save FILE]
//   build/release/memory_eval --measured FILE [--tune]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <cblas.h>

#include "db.h"
#include "embedding/cross_encoder.h"
#include "routes/chat_search.h"
#include "search/fused_ranking.h"
#include "support/fixed_environment.h"
#include "support/model.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using ostrivane::search::Candidate;
using ostrivane::search::FloorRule;
using ostrivane::search::FusionWeights;

constexpr std::int64_t DEPTH = ostrivane::SEARCH_DEPTH;
constexpr std::size_t THREADS = 8;  // the cross-encoder's
constexpr std::size_t TOPS[] = {1, 5, 10};
const std::vector<std::string> HALVES = {"tuning", "held-out"};

struct Query {
  std::string store;
  std::string kind;
  std::string half;
  std::vector<std::string> answers;   // the keys of the right conversations; none for "none"
  std::vector<std::string> keys;      // each candidate's key
  std::vector<Candidate> candidates;  // record = the candidate's index in keys
  std::vector<float> logits;          // the cross-encoder's, per candidate
};

struct Reranking {
  std::size_t depth;
  double weight;
};

// The reranking reported without --tune: the one the tuning half chose.
constexpr Reranking UNTUNED_RERANKING = {5, 0.1};

// A candidate as the cross-encoder reads it: its title, a line break and its passage.
std::string rerank_text(const ostrivane::SearchPool& pool, std::size_t candidate,
                        const ostrivane::MemoryDB& db) {
  return pool.chats[candidate].title + "\n" +
         ostrivane::candidate_passage(pool, candidate, db).text;
}

using Ranking = std::vector<std::string>;

template <typename Before>
Ranking ordered(const Query& query, Before before) {
  std::vector<Candidate> sorted = query.candidates;
  std::stable_sort(sorted.begin(), sorted.end(), before);
  Ranking keys;
  for (const auto& c : sorted) keys.push_back(query.keys[static_cast<std::size_t>(c.record)]);
  return keys;
}

Ranking by_meaning(const Query& q) {
  return ordered(q, [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
}

Ranking by_words(const Query& q) {
  Ranking keys = ordered(q, [](const Candidate& a, const Candidate& b) {
    return a.coverage > b.coverage;
  });
  std::size_t matched = 0;
  for (const auto& c : q.candidates) matched += c.coverage > 0;
  keys.resize(matched);
  return keys;
}

// Every candidate passes.
constexpr FloorRule OPEN = {0.0, 2.0, 0.0, 2.0};

Ranking fused(const Query& q, const FusionWeights& weights, const FloorRule& rule = OPEN) {
  Ranking keys;
  for (const auto& r : ostrivane::search::rank_candidates(q.candidates, DEPTH, weights, rule)) {
    keys.push_back(q.keys[static_cast<std::size_t>(r.candidate.record)]);
  }
  return keys;
}

Ranking reranked(const Query& q, const FusionWeights& weights, const Reranking& r,
                 const FloorRule& rule = OPEN) {
  const auto ranked = ostrivane::search::rank_candidates(q.candidates, DEPTH, weights, rule);
  const std::size_t head = std::min(ranked.size(), r.depth);
  std::vector<double> fused;
  std::vector<float> logits;
  for (std::size_t i = 0; i < head; ++i) {
    fused.push_back(ranked[i].score);
    logits.push_back(q.logits[static_cast<std::size_t>(ranked[i].candidate.record)]);
  }
  std::vector<double> scores(head);
  std::vector<std::size_t> order(head);
  for (std::size_t i = 0; i < head; ++i) {
    scores[i] = fused[i] + r.weight / (1.0 + std::exp(-static_cast<double>(logits[i])));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  Ranking keys;
  for (std::size_t i : order) {
    keys.push_back(q.keys[static_cast<std::size_t>(ranked[i].candidate.record)]);
  }
  for (std::size_t i = head; i < ranked.size(); ++i) {
    keys.push_back(q.keys[static_cast<std::size_t>(ranked[i].candidate.record)]);
  }
  return keys;
}

// The best rank of a right answer, 1 up; none when none is ranked.
std::optional<std::size_t> rank_of(const Ranking& keys, const Query& q) {
  std::optional<std::size_t> best;
  for (const auto& answer : q.answers) {
    const auto it = std::find(keys.begin(), keys.end(), answer);
    if (it == keys.end()) continue;
    const auto rank = static_cast<std::size_t>(it - keys.begin()) + 1;
    if (!best || rank < *best) best = rank;
  }
  return best;
}

std::vector<const Query*> select(const std::vector<Query>& all, const std::string& half,
                                 const std::string& store = "", const std::string& kind = "") {
  std::vector<const Query*> group;
  for (const auto& q : all) {
    if (q.half == half && (store.empty() || q.store == store) && (kind.empty() || q.kind == kind)) {
      group.push_back(&q);
    }
  }
  return group;
}

// The shares of `group` whose right answer `ranking` puts first, among 5, among 10.
template <typename Rank>
std::vector<double> shares(const std::vector<const Query*>& group, Rank ranking) {
  std::vector<double> s(std::size(TOPS), 0.0);
  if (group.empty()) return s;
  for (const Query* q : group) {
    const auto rank = rank_of(ranking(*q), *q);
    for (std::size_t t = 0; t < std::size(TOPS); ++t) s[t] += rank && *rank <= TOPS[t];
  }
  for (double& v : s) v /= static_cast<double>(group.size());
  return s;
}

struct FloorFigures {
  double kept = 1;       // right answers among the first ten without the floor, still there
  double emptied = 0;    // answerable queries answered with nothing
  double none_empty = 0;  // queries without an answer answered with nothing
};

FloorFigures floor_figures(const std::vector<const Query*>& group, const FusionWeights& w,
                           const FloorRule& rule) {
  double right = 0, kept = 0, answerable = 0, emptied = 0, none = 0, none_empty = 0;
  for (const Query* q : group) {
    const Ranking floored = fused(*q, w, rule);
    if (q->answers.empty()) {
      ++none;
      none_empty += floored.empty();
      continue;
    }
    ++answerable;
    emptied += floored.empty();
    Ranking open = fused(*q, w);
    open.resize(std::min<std::size_t>(open.size(), 10));
    for (const auto& answer : q->answers) {
      if (std::find(open.begin(), open.end(), answer) == open.end()) continue;
      ++right;
      kept += std::find(floored.begin(), floored.end(), answer) != floored.end();
    }
  }
  return {right > 0 ? kept / right : 1, answerable > 0 ? emptied / answerable : 0,
          none > 0 ? none_empty / none : 0};
}

// Paraphrase queries that meaning alone ranks right first and the fused ranking does not.
std::size_t paraphrases_lost(const std::vector<const Query*>& queries, const FusionWeights& w) {
  std::size_t lost = 0;
  for (const Query* q : queries) {
    if (q->kind != "paraphrase") continue;
    lost += rank_of(by_meaning(*q), *q) == 1u && rank_of(fused(*q, w), *q) != 1u;
  }
  return lost;
}

struct Tuned {
  FusionWeights weights;
  FloorRule related;
  FloorRule strict;
  Reranking reranking;
};

// The weights first, by the sum over the answerable queries of the tuning half of their shares
// first, among 5 and among 10, losing no paraphrase that meaning ranks first. Then the related
// floor: of those keeping at least 99.5% of the right answers among the first ten, the one
// emptying the most queries without an answer. Then the strict floor: of those emptying at least
// 90% of the queries without an answer, the one keeping the most right answers.
Tuned tune(const std::vector<Query>& all) {
  const auto tuning = select(all, "tuning");
  std::vector<const Query*> answerable;
  for (const Query* q : tuning) {
    if (!q->answers.empty()) answerable.push_back(q);
  }
  Tuned best{ostrivane::search::DEFAULT_WEIGHTS, ostrivane::search::RELATED_FLOOR,
             ostrivane::search::STRICT_FLOOR, UNTUNED_RERANKING};
  double best_sum = -1;
  for (double power : {1.0, 2.0, 3.0}) {
    for (double weight = 0.0; weight <= 1.2001; weight += 0.1) {
      for (double window = 0.0; window <= 1.0001; window += 0.1) {
        const FusionWeights w{weight, power, window};
        if (paraphrases_lost(tuning, w) > 0) continue;
        double sum = 0;
        for (double s : shares(answerable, [&](const Query& q) { return fused(q, w); })) sum += s;
        if (sum > best_sum + 1e-9) {
          best_sum = sum;
          best.weights = w;
        }
      }
    }
  }
  // The reranking by the same sum, under the related floor chosen below.
  double best_related = -1, best_strict = -1;
  for (double reach = 0.50; reach <= 0.90001; reach += 0.04) {
    for (double words = 0.05; words <= 0.70001; words += 0.05) {
      for (double meaning = 0.20; meaning <= 0.80001; meaning += 0.04) {
        for (double margin = 0.02; margin <= 0.24001; margin += 0.02) {
          const FloorRule rule{words, meaning, margin, reach};
          const FloorFigures f = floor_figures(tuning, best.weights, rule);
          if (f.kept >= 0.995 && f.none_empty > best_related + 1e-9) {
            best_related = f.none_empty;
            best.related = rule;
          }
          if (f.none_empty >= 0.90 && f.kept > best_strict + 1e-9) {
            best_strict = f.kept;
            best.strict = rule;
          }
        }
      }
    }
  }
  double best_reranked = -1;
  for (std::size_t depth : {5, 10, 15, 20}) {
    for (double weight : {0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1.0, 1.5, 2.0, 4.0}) {
      const Reranking r{depth, weight};
      double sum = 0;
      for (double s : shares(answerable, [&](const Query& q) {
             return reranked(q, best.weights, r, best.related);
           })) {
        sum += s;
      }
      if (sum > best_reranked + 1e-9) {
        best_reranked = sum;
        best.reranking = r;
      }
    }
  }
  return best;
}

void print_rule(const char* name, const FloorRule& r) {
  std::printf("%s floor: words %.2f, meaning %.2f, margin %.2f, reach %.2f\n", name, r.words,
              r.meaning, r.margin, r.reach);
}

void report(const std::vector<Query>& all, const Tuned& t) {
  const FusionWeights& w = t.weights;
  std::printf("weights: word_weight %.2f, word_power %.0f, window_weight %.2f\n", w.word_weight,
              w.word_power, w.window_weight);
  print_rule("related", t.related);
  print_rule("strict", t.strict);
  std::printf("reranking: the first %zu, weight %.2f\n", t.reranking.depth, t.reranking.weight);
  std::printf("\n%-9s%-11s%-10s%6s   %-17s   %-17s   %-17s   %-17s   %-17s\n", "store", "kind",
              "half", "asked", "meaning 1/5/10", "words 1/5/10", "fused 1/5/10", "related 1/5/10",
              "reranked 1/5/10");
  std::set<std::pair<std::string, std::string>> kinds;
  for (const auto& q : all) {
    if (!q.answers.empty()) kinds.emplace(q.store, q.kind);
  }
  const auto row = [&](const std::string& store, const std::string& kind, const std::string& half,
                       const std::vector<const Query*>& group) {
    std::printf("%-9s%-11s%-10s%6zu", store.c_str(), kind.c_str(), half.c_str(), group.size());
    const auto print = [](const std::vector<double>& s) {
      std::printf("   %5.1f %5.1f %5.1f", 100 * s[0], 100 * s[1], 100 * s[2]);
    };
    print(shares(group, by_meaning));
    print(shares(group, by_words));
    print(shares(group, [&](const Query& q) { return fused(q, w); }));
    print(shares(group, [&](const Query& q) { return fused(q, w, t.related); }));
    print(shares(group, [&](const Query& q) { return reranked(q, w, t.reranking, t.related); }));
    std::printf("\n");
  };
  for (const auto& [store, kind] : kinds) {
    for (const auto& half : HALVES) row(store, kind, half, select(all, half, store, kind));
  }
  for (const auto& half : HALVES) {
    std::vector<const Query*> answerable;
    for (const Query* q : select(all, half)) {
      if (!q->answers.empty()) answerable.push_back(q);
    }
    row("all", "answerable", half, answerable);
  }
  std::printf("\nthe floors: right answers among the first ten kept; answerable queries answered "
              "with nothing; queries without an answer emptied\n");
  std::set<std::string> stores;
  for (const auto& q : all) stores.insert(q.store);
  for (const auto& [name, rule] : {std::pair{"related", t.related}, {"strict", t.strict}}) {
    for (const auto& half : HALVES) {
      for (const std::string& store : stores) {
        const FloorFigures f = floor_figures(select(all, half, store), w, rule);
        std::printf("%-8s %-9s %-9s kept %5.1f%%  emptied %5.1f%%  none emptied %5.1f%%\n", name,
                    half.c_str(), store.c_str(), 100 * f.kept, 100 * f.emptied,
                    100 * f.none_empty);
      }
      const FloorFigures f = floor_figures(select(all, half), w, rule);
      std::printf("%-8s %-9s %-9s kept %5.1f%%  emptied %5.1f%%  none emptied %5.1f%%\n", name,
                  half.c_str(), "all", 100 * f.kept, 100 * f.emptied, 100 * f.none_empty);
    }
  }
  for (const auto& half : HALVES) {
    std::printf("%-9s paraphrases lost %zu\n", half.c_str(), paraphrases_lost(select(all, half), w));
  }
}

std::vector<std::string> answers_of(const json& q) {
  if (q.contains("answers")) return q.at("answers").get<std::vector<std::string>>();
  if (q.at("answer").is_null()) return {};
  return {q.at("answer").get<std::string>()};
}

json measured_json(const std::vector<Query>& queries) {
  json list = json::array();
  for (const Query& q : queries) {
    json candidates = json::array();
    for (const Candidate& c : q.candidates) {
      candidates.push_back({c.record, c.distance, c.coverage, c.window_coverage});
    }
    list.push_back({{"store", q.store}, {"kind", q.kind}, {"half", q.half},
                    {"answers", q.answers}, {"keys", q.keys}, {"candidates", candidates},
                    {"logits", q.logits}});
  }
  return list;
}

std::vector<Query> read_measured(const json& list) {
  std::vector<Query> queries;
  for (const json& q : list) {
    Query query{q.at("store"), q.at("kind"), q.at("half"), q.at("answers"), q.at("keys"), {},
                q.at("logits")};
    for (const json& c : q.at("candidates")) {
      query.candidates.push_back({c.at(0), c.at(1), c.at(2), c.at(3)});
    }
    queries.push_back(std::move(query));
  }
  return queries;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::optional<std::string> save, measured;
  bool tuning = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--tune") {
      tuning = true;
    } else if ((argument == "--save" || argument == "--measured") && i + 1 < argc) {
      (argument == "--save" ? save : measured) = argv[++i];
    } else {
      paths.push_back(argument);
    }
  }
  if (paths.empty() == !measured) {
    std::cerr << "usage: memory_eval CORPUS.json... [--tune] [--save FILE]\n"
                 "       memory_eval --measured FILE [--tune]\n";
    return 2;
  }
  setenv("TZ", "UTC", 1);
  // Stores and the cross-encoder run their products on the calling threads.
  openblas_set_num_threads(1);
  std::vector<Query> queries;
  if (measured) {
    std::ifstream in(*measured);
    queries = read_measured(json::parse(in));
  }
  for (const auto& path : paths) {
    const auto& model = ostrivane::testing::shared_model();
    static const ostrivane::CrossEncoder reranker(OSTRIVANE_RERANKER_DIR);
    std::ifstream in(path);
    const json corpus = json::parse(in);
    for (const auto& store : corpus.at("stores")) {
      ostrivane::testing::TempDir home;
      ostrivane::testing::FixedEnvironment environment;
      environment.variables["HOME"] = home.path().string();
      std::ofstream sink("/dev/null");
      ostrivane::Console quiet(sink);
      ostrivane::MemoryDB db(model, quiet, ostrivane::vectorstore::StoreOptions::Check::on_open,
                             environment);
      const std::string name = store.at("name");
      std::map<std::string, std::string> key_of_url;
      for (const auto& c : store.at("conversations")) {
        const std::string url = "https://eval.invalid/" + name + "/" + c.at("key").get<std::string>();
        key_of_url[url] = c.at("key");
        std::optional<double> timestamp;
        if (c.contains("timestamp")) timestamp = c.at("timestamp").get<double>();
        db.store_chat(c.at("platform"), c.at("content"), c.at("title").get<std::string>(), url,
                      std::nullopt, timestamp);
      }
      for (const auto& q : store.at("queries")) {
        Query query{name, q.at("kind"), q.at("half"), answers_of(q), {}, {}, {}};
        // Asked at noon of its day, or now.
        const std::int64_t now = q.contains("asked_on")
                                     ? q.at("asked_on").get<std::int64_t>() + 12 * 3600
                                     : std::time(nullptr);
        const ostrivane::SearchPool pool = ostrivane::gather_candidates(
            q.at("query"), DEPTH, {}, now, ostrivane::search::process_zone(), db);
        query.candidates = pool.measures;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < pool.chats.size(); ++i) {
          query.keys.push_back(key_of_url.at(pool.chats[i].url));
          texts.push_back(rerank_text(pool, i, db));
        }
        query.logits = reranker.score(q.at("query").get<std::string>(), texts, THREADS);
        queries.push_back(std::move(query));
      }
      std::cerr << name << ": done\n";
    }
  }
  if (save) std::ofstream(*save) << measured_json(queries).dump() << '\n';
  report(queries, tuning ? tune(queries)
                         : Tuned{ostrivane::search::DEFAULT_WEIGHTS,
                                 ostrivane::search::RELATED_FLOOR, ostrivane::search::STRICT_FLOOR,
                                 UNTUNED_RERANKING});
  return 0;
}
