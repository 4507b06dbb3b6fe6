// The compact postings and their ranking against plain references written in
// the test: a map of slots for the list, and BM25F summed over literal counts
// for the index, through adds, removals and slots taken again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vectorstore/index/keyword_index.h"
#include "vectorstore/index/posting_list.h"

namespace ostrivane::vectorstore {
namespace {

std::vector<Posting> contents(const PostingList& list) {
  std::vector<Posting> out;
  list.for_each([&](const Posting& posting) { out.push_back(posting); });
  return out;
}

TEST(PostingListTest, FollowsAMapThroughInsertsAndErasesAnywhere) {
  // A fixed seed makes each run draw the same steps, so a failure can be repeated.
  std::mt19937 random(11);
  PostingList list;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> reference;
  // Slots near and far apart (one to five bytes of gap), counts of one byte and of three.
  const auto slot = [&] {
    switch (random() % 3) {
      case 0: return static_cast<std::uint32_t>(random() % 3000);
      case 1: return static_cast<std::uint32_t>(random() % 300000);
      default: return static_cast<std::uint32_t>(random());
    }
  };
  const auto count = [&]() -> std::uint32_t { return random() % 4 == 0 ? 65535u : random() % 5; };
  for (int step = 0; step < 20000; ++step) {
    // About two steps in three try to insert, so the list grows while erasures keep opening gaps
    // in it.
    if (random() % 3 != 0 || reference.empty()) {
      const std::uint32_t at = slot();
      // insert() takes only slots not held, so a repeated one is passed over, along with the
      // periodic check if it falls on that step.
      if (reference.contains(at)) continue;
      // The document count is at least 1, while the title count may be 0, which the encoding
      // leaves out. A document count of 65,536 doubles to 131,072 and takes three bytes.
      const Posting posting{at, count(), count() + 1};
      list.insert(posting);
      reference[at] = {posting.in_title, posting.in_document};
    } else {
      // Mostly a slot held, at times one that is not.
      auto held = reference.begin();
      std::advance(held, static_cast<long>(random() % reference.size()));
      const std::uint32_t at = random() % 8 == 0 ? slot() : held->first;
      // For a slot not held both sides must report false, which tests that a failed erase is told
      // apart from a real one.
      EXPECT_EQ(list.erase(at), reference.erase(at) == 1) << at;
    }
    if (step % 1000 == 999) {
      // The size is a counter kept apart from the bytes, so it is compared on its own; the loop
      // then sets the decoded postings against the map, which runs in ascending slot order too.
      ASSERT_EQ(list.size(), reference.size());
      const auto got = contents(list);
      auto expected = reference.begin();
      for (const Posting& posting : got) {
        ASSERT_EQ(posting.slot, expected->first);
        ASSERT_EQ(posting.in_title, expected->second.first);
        ASSERT_EQ(posting.in_document, expected->second.second);
        ++expected;
      }
    }
  }
  // Emptying from the front makes the next posting the first each time, so its gap must grow to
  // its whole slot number.
  while (!reference.empty()) {
    ASSERT_TRUE(list.erase(reference.begin()->first));
    reference.erase(reference.begin());
  }
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(contents(list).empty());
  // An emptied list must take a first posting again, with its gap counted from 0.
  list.insert({7, 0, 1});
  EXPECT_EQ(contents(list).size(), 1u);
}

// A record as literal counts: term -> (in title, in document).
struct Words {
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
  std::uint32_t title_length = 0;
  std::uint32_t document_length = 0;
};

// Writes one line per term with tabs between its fields: the term, its title count and its
// document count, as in zqa, 1, 300.
RecordWords as_row(const Words& words) {
  RecordWords row{words.title_length, words.document_length, {}};
  for (const auto& [term, count] : words.counts) {
    row.terms += term + "\t" + std::to_string(count.first) + "\t" +
                 std::to_string(count.second) + "\n";
  }
  return row;
}

TEST(KeywordIndexScoresTest, EqualBruteForceBm25ThroughAddsAndRemovals) {
  std::mt19937 random(5);
  const std::vector<std::string> vocabulary = {"zqa", "zqb", "zqc", "zqd", "zqe",
                                               "zqf", "zqg", "zqh", "zqi", "zqj"};
  const auto draw = [&] {
    Words words;
    const int terms = 1 + static_cast<int>(random() % 6);
    for (int t = 0; t < terms; ++t) {
      // A term drawn twice keeps its later counts only, so the lengths are summed afterwards from
      // the finished map.
      auto& count = words.counts[vocabulary[random() % vocabulary.size()]];
      const std::uint32_t in_title = random() % 4 == 0 ? 1 + random() % 2 : 0;
      const std::uint32_t in_document = 1 + random() % 70000;  // past the 65,535 cap at times
      count = {in_title, in_document};
    }
    for (const auto& [term, count] : words.counts) {
      words.title_length += count.first;
      // The length is a number handed to both the index and the reference, so it need not be the
      // sum of the counts: a term counted 70,000 times adds 100.
      words.document_length += std::min<std::uint32_t>(count.second, 100);
    }
    return words;
  };

  KeywordIndex index;
  std::map<std::int64_t, Words> held;
  const auto check = [&](const std::string& query, const std::vector<std::string>& terms) {
    // The reference: every record scored from its literal counts.
    const double n = static_cast<double>(held.size());
    double titles = 0, documents = 0;
    for (const auto& [number, words] : held) {
      titles += words.title_length;
      documents += words.document_length;
    }
    // When no record has a title term the mean would be 0, and 1 stands in so that the length
    // ratio below does not divide by it.
    const double mean_title = titles / n > 0 ? titles / n : 1;
    const double mean_document = documents / n > 0 ? documents / n : 1;
    std::vector<std::pair<double, std::int64_t>> expected;
    for (const auto& [number, words] : held) {
      double score = 0;
      bool any = false;
      for (const auto& term : terms) {
        const auto found = words.counts.find(term);
        if (found == words.counts.end()) continue;
        any = true;
        double holders = 0;
        for (const auto& [other, other_words] : held) holders += other_words.counts.count(term);
        // With 10 records of which 4 hold the term this is log(1 + 6.5 / 4.5), about 0.89. It
        // stays above 0 even when every record holds the term.
        const double idf = std::log(1 + (n - holders + 0.5) / (holders + 0.5));
        const double title = std::min<std::uint32_t>(found->second.first, 65535);
        const double document = std::min<std::uint32_t>(found->second.second, 65535);
        // A title occurrence weighs eight times one in the document. For a record of mean lengths
        // both divisors are 1, so 1 in the title and 2 in the document give 10, and 10 / 10.3 is
        // about 0.97 of the idf.
        const double tf = 8.0 * title / (0.9 + 0.1 * words.title_length / mean_title) +
                          document / (0.9 + 0.1 * words.document_length / mean_document);
        score += idf * tf / (0.3 + tf);
      }
      // Scores are negated so that an ascending sort puts the best first, equal ones by lower
      // number.
      if (any) expected.emplace_back(-score, number);
    }
    std::sort(expected.begin(), expected.end());
    // Each round leaves 10 more records, so at most 400 are held here, well under 1000, and every
    // record with a query term is expected back.
    const auto got = index.rank(query, 1000, std::nullopt, [](std::int64_t) { return Record{}; });
    ASSERT_EQ(got.size(), expected.size()) << query;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].score, -expected[i].first, 1e-9) << query << " at " << i;
      // Scores within rounding of each other may come in either order.
      if (i + 1 < got.size() && expected[i + 1].first - expected[i].first > 1e-9) {
        EXPECT_EQ(got[i].number, expected[i].second) << query << " at " << i;
      }
    }
  };

  std::int64_t next = 1;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 25; ++i) {
      const Words words = draw();
      index.add(next, as_row(words));
      held[next++] = words;
    }
    // Removals free slots that the next round's records take again, out of order.
    for (int i = 0; i < 15 && !held.empty(); ++i) {
      auto victim = held.begin();
      std::advance(victim, static_cast<long>(random() % held.size()));
      // The row passed here is built from the same counts as the one added, so the index is told
      // exactly which terms to take out.
      index.remove(victim->first, as_row(victim->second));
      held.erase(victim);
    }
    ASSERT_EQ(index.records(), held.size());
    check("zqa zqc", {"zqa", "zqc"});
    check("zqj", {"zqj"});
  }
  // The last query uses the seven terms the earlier ones left out, on an index whose spare
  // capacity has been given back.
  index.shrink_to_fit();
  check("zqb zqd zqe zqf zqg zqh zqi", {"zqb", "zqd", "zqe", "zqf", "zqg", "zqh", "zqi"});
}

}  // namespace
}  // namespace ostrivane::vectorstore
