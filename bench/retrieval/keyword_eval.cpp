// Evaluation of the keyword index on the memory set (bench/retrieval/memory/*.json), which
// chooses its weights: every file's conversations go into one temporary collection (its turns joined by
// a blank line as the document, its title as "title"; one unit window each, as words need no
// meaning), every query runs through the index, and top-1/top-5 are printed per kind and half
// (within each file and kind, the queries alternate in their order, the first going to tuning).
// For the queries of kind "none" (no right conversation): how many get any result, and the mean
// of score / best of the first. The title weight, k1 and b are searched on the tuning half only;
// the held-out half is printed for the best of them and for the weights the index uses. The
// merit of weights is top-1 + top-5 / 2 over the answerable tuning queries, ties broken by how
// far apart the first results' score / best lie for right answers and for "none" queries (what a
// floor on that ratio would separate).
//
//   build/release/keyword_eval [bench/retrieval/memory]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/model.h"
#include "support/temp_dir.h"
#include "vectorstore/index/keyword_index.h"
#include "vectorstore/tables/keyword_table.h"
#include "vectorstore/tables/record_table.h"
#include "vectorstore/tables/sqlite_database.h"
#include "vectorstore/vector_store.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrivane::vectorstore;

const char* const KINDS[] = {"term", "fact", "title", "none"};
const char* const HALVES[] = {"tuning", "held-out"};

struct Query {
  std::string text, kind, answer;  // answer empty for "none"
  int half;
};

struct Tally {
  int queries = 0, top1 = 0, top5 = 0, answered = 0;
  double ratio = 0;  // sum of score / best of the first result, over right or "none" ones
};

using Tallies = std::map<std::pair<int, std::string>, Tally>;

Tallies evaluate(SqliteDatabase& database, const KeywordIndex& index,
                 const std::vector<Query>& queries, const KeywordWeights& weights) {
  Tallies tallies;
  const auto read = [&](std::int64_t number) { return read_record(database, number); };
  for (const auto& q : queries) {
    Tally& t = tallies[{q.half, q.kind}];
    ++t.queries;
    auto found = index.rank(q.text, 5, std::nullopt, read, weights);
    for (auto& match : found) match.id = read_record_id(database, match.number);
    if (q.answer.empty()) {
      if (!found.empty()) {
        ++t.answered;
        t.ratio += found[0].score / found[0].best;
      }
      continue;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].id != q.answer) continue;
      t.top1 += i == 0;
      ++t.top5;
      if (i == 0) t.ratio += found[0].score / found[0].best;
    }
  }
  return tallies;
}

double tuning_merit(const Tallies& tallies) {
  double merit = 0, right = 0, none = 0;
  int firsts = 0;
  for (const auto& [key, t] : tallies) {
    if (key.first != 0) continue;
    if (key.second == "none") {
      none = t.answered ? t.ratio / t.answered : 0;
    } else {
      merit += t.top1 + 0.5 * t.top5;
      right += t.ratio;
      firsts += t.top1;
    }
  }
  return merit + (firsts ? right / firsts - none : 0) / 1000;
}

void print(const char* name, const KeywordWeights& w, const Tallies& tallies) {
  std::printf("%s: title weight %.1f, k1 %.2f, b %.2f\n", name, w.title, w.k1, w.b);
  for (int half = 0; half < 2; ++half) {
    for (const char* kind : KINDS) {
      const auto found = tallies.find({half, kind});
      if (found == tallies.end()) continue;
      const Tally& t = found->second;
      if (std::string(kind) == "none") {
        std::printf("  %-8s %-5s n=%3d  any result %3d  mean score/best of the first %.3f\n",
                    HALVES[half], kind, t.queries, t.answered,
                    t.answered ? t.ratio / t.answered : 0.0);
      } else {
        std::printf("  %-8s %-5s n=%3d  top-1 %5.1f%%  top-5 %5.1f%%  score/best of right firsts %.3f\n",
                    HALVES[half], kind, t.queries, 100.0 * t.top1 / t.queries,
                    100.0 * t.top5 / t.queries, t.top1 ? t.ratio / t.top1 : 0.0);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path set = argc > 1 ? argv[1] : "bench/retrieval/memory";
  ostrivane::testing::TempDir temp;
  std::vector<Query> queries;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(set)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  {
    Store store(temp.path(), ostrivane::testing::shared_embedder());
    std::vector<float> window(ostrivane::testing::shared_model()->dimension(), 0.0f);
    window[0] = 1;
    Collection& conversations = store.get_or_create_collection("memory", {});
    for (const auto& file : files) {
      std::ifstream in(file);
      const auto data = nlohmann::json::parse(in);
      std::vector<Record> records;
      for (const auto& c : data["conversations"]) {
        std::string document;
        for (const auto& turn : c["chat"]) {
          if (!document.empty()) document += "\n\n";
          document += turn.get<std::string>();
        }
        records.push_back({c["key"], document, {{"title", c["title"].get<std::string>()}}});
      }
      conversations.add_embedded(records, std::vector<std::vector<float>>(records.size(), window));
      std::map<std::string, int> seen;
      for (const auto& q : data["queries"]) {
        const std::string kind = q["kind"];
        queries.push_back({q["query"], kind, q["answer"].is_null() ? "" : q["answer"],
                           seen[kind]++ % 2});
      }
    }
  }
  SqliteDatabase database(temp.path() / "store.sqlite3");
  KeywordIndex index;
  load_record_words(database, 1,  // the first collection of a new store
                    std::numeric_limits<std::int64_t>::max(),
                    std::numeric_limits<std::size_t>::max(), [&](std::int64_t number, RecordWords words) { index.add(number, words); });
  const KeywordWeights used;
  KeywordWeights best = used;
  double best_merit = -1;
  for (const double title : {1.0, 2.0, 3.0, 5.0, 8.0}) {
    for (const double k1 : {0.3, 0.6, 0.9, 1.2, 1.6}) {
      for (const double b : {0.1, 0.3, 0.5, 0.75, 0.9}) {
        const KeywordWeights w{k1, b, title};
        const double merit = tuning_merit(evaluate(database, index, queries, w));
        if (merit > best_merit) {
          best_merit = merit;
          best = w;
        }
      }
    }
  }
  print("the index's weights", used, evaluate(database, index, queries, used));
  print("best on the tuning half", best, evaluate(database, index, queries, best));
  return 0;
}
