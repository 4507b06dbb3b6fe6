#include "vectorstore/keyword_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tokenizer/word_terms.h"

namespace ostrivane::vectorstore {
namespace {

// A query's terms past these are left out: each costs a pass over its postings.
constexpr std::size_t MAX_QUERY_TERMS = 64;

std::uint16_t saturated(std::uint32_t count) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(count, 65535));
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
  // Checked whole first, so that a malformed row leaves no half record.
  for_each_term(number, words.terms, [](std::string_view, std::uint32_t, std::uint32_t) {});
  std::uint32_t slot = 0;
  if (free_slots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  slots_[slot] = {number, words.title_length, words.document_length};
  slot_of_[number] = slot;
  title_lengths_ += words.title_length;
  document_lengths_ += words.document_length;
  for_each_term(number, words.terms,
                [&](std::string_view term, std::uint32_t in_title, std::uint32_t in_document) {
                  auto list = postings_.find(term);
                  if (list == postings_.end()) list = postings_.try_emplace(std::string(term)).first;
                  list->second.push_back({slot, saturated(in_title), saturated(in_document)});
                });
}

void KeywordIndex::remove(std::int64_t number, const RecordWords& words) {
  const auto found = slot_of_.find(number);
  if (found == slot_of_.end()) return;
  const std::uint32_t slot = found->second;
  for_each_term(number, words.terms, [&](std::string_view term, std::uint32_t, std::uint32_t) {
    const auto list = postings_.find(term);
    if (list == postings_.end()) return;
    auto& entries = list->second;
    const auto at = std::find_if(entries.begin(), entries.end(),
                                 [slot](const Posting& posting) { return posting.slot == slot; });
    if (at == entries.end()) return;
    *at = entries.back();
    entries.pop_back();
    if (entries.empty()) postings_.erase(list);
  });
  title_lengths_ -= slots_[slot].title_length;
  document_lengths_ -= slots_[slot].document_length;
  slots_[slot] = {};
  free_slots_.push_back(slot);
  slot_of_.erase(found);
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

  // Per slot touched: the terms it holds and each one's part of the score.
  std::vector<std::uint64_t> held(slots_.size(), 0);
  std::vector<double> parts(slots_.size() * terms, 0);
  std::vector<std::uint32_t> touched;
  double best = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    const auto list = postings_.find(query.terms[t]);
    const double holders = list == postings_.end() ? 0 : static_cast<double>(list->second.size());
    const double idf = std::log(1 + (count - holders + 0.5) / (holders + 0.5));
    // A word no record holds still counts in the bound, so that a query whose
    // rarest words the store lacks is not matched in full by its common ones.
    best += idf;
    if (list == postings_.end()) continue;
    for (const Posting& posting : list->second) {
      const Slot& slot = slots_[posting.slot];
      if (allowed && !std::binary_search(allowed->begin(), allowed->end(), slot.number)) continue;
      const double tf =
          weights.title * posting.in_title /
              normalised_length(weights.b, slot.title_length, mean_title) +
          posting.in_document / normalised_length(weights.b, slot.document_length, mean_document);
      if (held[posting.slot] == 0) touched.push_back(posting.slot);
      held[posting.slot] |= std::uint64_t{1} << t;
      parts[posting.slot * terms + t] = idf * tf / (weights.k1 + tf);
    }
  }

  // A phrase's terms count only where the phrase stands.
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
  std::vector<KeywordMatch> matches;
  matches.reserve(touched.size());
  for (const std::uint32_t slot : touched) {
    std::uint64_t counted = held[slot] & ~in_phrases;
    std::optional<Record> record;
    for (std::size_t p = 0; p < query.phrases.size(); ++p) {
      const std::uint64_t mask = phrase_masks[p];
      if (mask == 0 || (held[slot] & mask) != mask || (counted & mask) == mask) continue;
      if (!record) record = read(slots_[slot].number);
      if (stands_in(query.phrases[p], title_of(*record)) ||
          stands_in(query.phrases[p], record->document)) {
        counted |= mask;
      }
    }
    if (counted == 0) continue;
    KeywordMatch match{slots_[slot].number, {}, 0, best, 0, terms};
    for (std::size_t t = 0; t < terms; ++t) {
      if ((counted >> t & 1) == 0) continue;
      match.score += parts[slot * terms + t];
      ++match.matched_terms;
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
