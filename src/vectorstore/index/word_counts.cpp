#include "vectorstore/index/word_counts.h"

#include <charconv>
#include <string>
#include <unordered_map>

#include "tokenizer/word_terms.h"

namespace ostrivane::vectorstore {
namespace {

struct Counts {
  std::uint32_t in_title = 0;
  std::uint32_t in_document = 0;
};

// Adds the non-stop terms of `text` to `counts`; returns how many there were.
std::uint32_t count_terms(std::string_view text, bool in_title,
                          std::unordered_map<std::string, Counts>& counts) {
  std::uint32_t length = 0;
  for (auto& term : word_terms(text)) {
    if (is_stop_word(term.text)) continue;
    ++length;
    auto& count = counts[std::move(term.text)];
    ++(in_title ? count.in_title : count.in_document);
  }
  return length;
}

}  // namespace

RecordWords words_of(const Record& record) {
  std::unordered_map<std::string, Counts> counts;
  RecordWords words;
  words.title_length = count_terms(title_of(record), true, counts);
  words.document_length = count_terms(record.document, false, counts);
  // Terms hold no tab or line break (word_terms.h), so the lines need no escape.
  for (const auto& [term, count] : counts) {
    words.terms += term;
    words.terms += '\t';
    words.terms += std::to_string(count.in_title);
    words.terms += '\t';
    words.terms += std::to_string(count.in_document);
    words.terms += '\n';
  }
  return words;
}

void for_each_term(
    std::int64_t number, std::string_view terms,
    const std::function<void(std::string_view, std::uint32_t, std::uint32_t)>& visit) {
  auto malformed = [number] {
    return StoreError("the words of record " + std::to_string(number) + " are malformed");
  };
  auto read_count = [&](char end) {
    std::uint32_t value = 0;
    const auto [stop, error] = std::from_chars(terms.data(), terms.data() + terms.size(), value);
    if (error != std::errc() || stop == terms.data() + terms.size() || *stop != end) {
      throw malformed();
    }
    terms.remove_prefix(static_cast<std::size_t>(stop - terms.data()) + 1);
    return value;
  };
  while (!terms.empty()) {
    const auto tab = terms.find('\t');
    if (tab == 0 || tab == std::string_view::npos) throw malformed();
    const std::string_view term = terms.substr(0, tab);
    terms.remove_prefix(tab + 1);
    const std::uint32_t in_title = read_count('\t');
    const std::uint32_t in_document = read_count('\n');
    visit(term, in_title, in_document);
  }
}

}  // namespace ostrivane::vectorstore
