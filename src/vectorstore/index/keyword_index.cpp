#include "vectorstore/index/keyword_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "tokenizer/word_terms.h"
#include "vectorstore/index/word_counts.h"

namespace ostrivane::vectorstore {
namespace {

// A query's terms past these are left out: each costs a pass over its postings.
constexpr std::size_t MAX_QUERY_TERMS = 64;

std::uint16_t saturated(std::uint32_t count) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(count, 65535));
}

double inverse_frequency(double records, double holders) {
  return std::log(1 + (records - holders + 0.5) / (holders + 0.5));
}

double normalised_length(double b, std::uint32_t length, double mean) {
  return 1 - b + b * static_cast<double>(length) / (mean > 0 ? mean : 1);
}

// Whether `phrase` stands, its terms consecutive, among the terms of `text`.
bool stands_in(const std::vector<std::string>& phrase, std::string_view text) {
  const auto terms = word_terms(text);
  return std::search(terms.begin(), terms.end(), phrase.begin(), phrase.end(),
                     [](const WordTerm& term, const std::string& word) {
                       return term.text == word;
                     }) != terms.end();
}

}  // namespace

void KeywordIndex::add(std::int64_t number, const RecordWords& words) {
  // Parsed whole first, so that a malformed row leaves no half record.
  parsed_.clear();
  for_each_term(number, words.terms,
                [&](std::string_view term, std::uint32_t in_title, std::uint32_t in_document) {
                  parsed_.push_back({term, in_title, in_document});
                });
  std::uint32_t slot = 0;
  if (free_slots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
  } else {
    slot = free_slots_.back();
  }
  std::vector<std::uint32_t> numbers;
  numbers.reserve(parsed_.size());
  for (const auto& counts : parsed_) numbers.push_back(terms_.intern(counts.term));
  if (postings_.size() < terms_.size()) postings_.resize(terms_.size());
  if (free_slots_.empty()) {
    slots_.emplace_back();
  } else {
    free_slots_.pop_back();
  }
  slots_[slot] = {number, words.title_length, words.document_length};
  slot_of_[number] = slot;
  title_lengths_ += words.title_length;
  document_lengths_ += words.document_length;
  for (std::size_t i = 0; i < parsed_.size(); ++i) {
    postings_[numbers[i]].insert(
        {slot, saturated(parsed_[i].in_title), saturated(parsed_[i].in_document)});
  }
}

void KeywordIndex::remove(std::int64_t number, const RecordWords& words) {
  const auto found = slot_of_.find(number);
  if (found == slot_of_.end()) return;
  const std::uint32_t slot = found->second;
  for_each_term(number, words.terms, [&](std::string_view term, std::uint32_t, std::uint32_t) {
    if (const auto term_number = terms_.find(term)) postings_[*term_number].erase(slot);
  });
  title_lengths_ -= slots_[slot].title_length;
  document_lengths_ -= slots_[slot].document_length;
  slots_[slot] = {};
  free_slots_.push_back(slot);
  slot_of_.erase(found);
}

void KeywordIndex::shrink_to_fit() {
  for (auto& list : postings_) list.shrink_to_fit();
}

std::vector<WeightedTerm> KeywordIndex::term_weights(std::string_view text) const {
  KeywordQuery query = parse_keyword_query(text);
  if (query.terms.size() > MAX_QUERY_TERMS) query.terms.resize(MAX_QUERY_TERMS);
  const double count = static_cast<double>(records());
  std::vector<WeightedTerm> weighted;
  weighted.reserve(query.terms.size());
  for (std::string& term : query.terms) {
    const auto term_number = terms_.find(term);
    const double holders = term_number ? static_cast<double>(postings_[*term_number].size()) : 0;
    weighted.push_back({std::move(term), inverse_frequency(count, holders)});
  }
  return weighted;
}

std::vector<KeywordMatch> KeywordIndex::rank(
    std::string_view text, std::int64_t n, const std::optional<std::vector<std::int64_t>>& allowed,
    const std::function<Record(std::int64_t)>& read, const KeywordWeights& weights) const {
  if (n <= 0 || records() == 0) return {};
  KeywordQuery query = parse_keyword_query(text);
  if (query.terms.size() > MAX_QUERY_TERMS) query.terms.resize(MAX_QUERY_TERMS);
  const std::size_t terms = query.terms.size();
  if (terms == 0) return {};

  const double count = static_cast<double>(records());
  const double mean_title = static_cast<double>(title_lengths_) / count;
  const double mean_document = static_cast<double>(document_lengths_) / count;

  // A phrase's terms count only where the phrase stands, so each one's part
  // of a record's score is kept apart until that is known; the other terms'
  // parts go straight into the sum.
  std::vector<std::uint64_t> phrase_masks;
  std::uint64_t in_phrases = 0;
  for (const auto& phrase : query.phrases) {
    std::uint64_t mask = 0;
    for (const auto& word : phrase) {
      const auto at = std::find(query.terms.begin(), query.terms.end(), word);
      if (at != query.terms.end()) mask |= std::uint64_t{1} << (at - query.terms.begin());
    }
    phrase_masks.push_back(mask);
    in_phrases |= mask;
  }
  constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> column(terms, NONE);  // a phrase term's place among them
  std::size_t phrase_terms = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    if (in_phrases >> t & 1) column[t] = static_cast<std::uint32_t>(phrase_terms++);
  }

  std::vector<const PostingList*> lists(terms, nullptr);
  std::size_t postings = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    if (const auto term_number = terms_.find(query.terms[t])) {
      lists[t] = &postings_[*term_number];
      postings += lists[t]->size();
    }
  }
  // Per slot touched, in the order touched; `place` finds a slot's entry.
  struct Touched {
    std::uint32_t slot;
    std::uint64_t held;  // the query terms it holds
    double score;        // the parts of those outside phrases
  };
  std::vector<std::uint32_t> place(slots_.size(), NONE);
  std::vector<Touched> touched;
  touched.reserve(std::min(postings, slots_.size()));
  std::vector<double> parts;  // phrase_terms per entry of `touched`
  double best = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    const double holders = lists[t] ? static_cast<double>(lists[t]->size()) : 0;
    const double idf = inverse_frequency(count, holders);
    // A word no record holds still counts in the bound, so that a query whose
    // rarest words the store lacks is not matched in full by its common ones.
    best += idf;
    if (!lists[t]) continue;
    lists[t]->for_each([&](const Posting& posting) {
      const Slot& slot = slots_[posting.slot];
      if (allowed && !std::binary_search(allowed->begin(), allowed->end(), slot.number)) return;
      const double tf =
          weights.title * posting.in_title /
              normalised_length(weights.b, slot.title_length, mean_title) +
          posting.in_document / normalised_length(weights.b, slot.document_length, mean_document);
      std::uint32_t& entry = place[posting.slot];
      if (entry == NONE) {
        entry = static_cast<std::uint32_t>(touched.size());
        touched.push_back({posting.slot, 0, 0});
        parts.resize(parts.size() + phrase_terms, 0);
      }
      touched[entry].held |= std::uint64_t{1} << t;
      const double part = idf * tf / (weights.k1 + tf);
      if (column[t] == NONE) {
        touched[entry].score += part;
      } else {
        parts[entry * phrase_terms + column[t]] = part;
      }
    });
  }

  std::vector<KeywordMatch> matches;
  matches.reserve(touched.size());
  for (std::size_t entry = 0; entry < touched.size(); ++entry) {
    const auto& [slot, held, score] = touched[entry];
    std::uint64_t counted = held & ~in_phrases;
    std::optional<Record> record;
    for (std::size_t p = 0; p < query.phrases.size(); ++p) {
      const std::uint64_t mask = phrase_masks[p];
      if (mask == 0 || (held & mask) != mask || (counted & mask) == mask) continue;
      if (!record) record = read(slots_[slot].number);
      if (stands_in(query.phrases[p], title_of(*record)) ||
          stands_in(query.phrases[p], record->document)) {
        counted |= mask;
      }
    }
    if (counted == 0) continue;
    KeywordMatch match{slots_[slot].number, {}, score, best,
                       static_cast<std::size_t>(std::popcount(counted)), terms};
    for (std::size_t t = 0; t < terms; ++t) {
      if (column[t] != NONE && (counted >> t & 1) != 0) {
        match.score += parts[entry * phrase_terms + column[t]];
      }
    }
    matches.push_back(std::move(match));
  }
  const auto better = [](const KeywordMatch& a, const KeywordMatch& b) {
    return a.score != b.score ? a.score > b.score : a.number < b.number;
  };
  const auto kept = std::min(matches.size(), static_cast<std::size_t>(n));
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(kept),
                    matches.end(), better);
  matches.resize(kept);
  return matches;
}

}  // namespace ostrivane::vectorstore
