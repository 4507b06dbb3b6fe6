#include "vectorstore/keyword_table.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <variant>

#include "tokenizer/word_terms.h"
#include "vectorstore/record_table.h"

namespace ostrivane::vectorstore {
namespace {

// A query's terms past these are left out: each costs a scan of its postings.
constexpr std::size_t MAX_QUERY_TERMS = 64;

constexpr char CREATE_TABLES[] = R"sql(
CREATE TABLE IF NOT EXISTS keyword_terms(
  number INTEGER PRIMARY KEY,
  collection INTEGER NOT NULL,
  term TEXT NOT NULL,
  records INTEGER NOT NULL,
  UNIQUE(collection, term));
CREATE TABLE IF NOT EXISTS keyword_postings(
  term INTEGER NOT NULL,
  record INTEGER NOT NULL,
  in_title INTEGER NOT NULL,
  in_document INTEGER NOT NULL,
  PRIMARY KEY(term, record)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS keyword_postings_by_record ON keyword_postings(record);
CREATE TABLE IF NOT EXISTS keyword_lengths(
  record INTEGER PRIMARY KEY,
  title_length INTEGER NOT NULL,
  document_length INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS keyword_totals(
  collection INTEGER PRIMARY KEY,
  records INTEGER NOT NULL,
  title_length INTEGER NOT NULL,
  document_length INTEGER NOT NULL);
)sql";

constexpr char ADD_TERM[] =
    "INSERT INTO keyword_terms(collection, term, records) VALUES(?1, ?2, 1)"
    " ON CONFLICT(collection, term) DO UPDATE SET records = records + 1 RETURNING number";
constexpr char INSERT_POSTING[] =
    "INSERT INTO keyword_postings(term, record, in_title, in_document) VALUES(?1, ?2, ?3, ?4)";
constexpr char INSERT_LENGTHS[] =
    "INSERT INTO keyword_lengths(record, title_length, document_length) VALUES(?1, ?2, ?3)";
constexpr char ADD_TO_TOTALS[] =
    "INSERT INTO keyword_totals(collection, records, title_length, document_length)"
    " VALUES(?1, ?2, ?3, ?4) ON CONFLICT(collection) DO UPDATE SET"
    " records = records + ?2, title_length = title_length + ?3,"
    " document_length = document_length + ?4";
constexpr char SELECT_LENGTHS[] =
    "SELECT title_length, document_length FROM keyword_lengths WHERE record = ?1";
constexpr char SELECT_RECORD_TERMS[] = "SELECT term FROM keyword_postings WHERE record = ?1";
constexpr char DELETE_POSTINGS[] = "DELETE FROM keyword_postings WHERE record = ?1";
constexpr char DROP_TERM[] =
    "UPDATE keyword_terms SET records = records - 1 WHERE number = ?1 RETURNING records";
constexpr char DELETE_TERM[] = "DELETE FROM keyword_terms WHERE number = ?1";
constexpr char DELETE_LENGTHS[] = "DELETE FROM keyword_lengths WHERE record = ?1";
constexpr char COUNT_UNINDEXED[] =
    "SELECT COUNT(*) FROM records AS r WHERE r.collection = ?1"
    " AND NOT EXISTS (SELECT 1 FROM keyword_lengths AS l WHERE l.record = r.number)";
constexpr char SELECT_UNINDEXED[] =
    "SELECT number FROM records AS r NOT INDEXED WHERE r.collection = ?1 AND r.number > ?2"
    " AND NOT EXISTS (SELECT 1 FROM keyword_lengths AS l WHERE l.record = r.number)"
    " ORDER BY r.number LIMIT ?3";
constexpr char SELECT_TERM[] =
    "SELECT number, records FROM keyword_terms WHERE collection = ?1 AND term = ?2";
constexpr char SELECT_TOTALS[] =
    "SELECT records, title_length, document_length FROM keyword_totals WHERE collection = ?1";
constexpr char SELECT_POSTINGS[] =
    "SELECT p.record, p.in_title, p.in_document, l.title_length, l.document_length"
    " FROM keyword_postings AS p JOIN keyword_lengths AS l ON l.record = p.record"
    " WHERE p.term = ?1";

constexpr char SELECT_ID[] = "SELECT id FROM records WHERE number = ?1";

std::string_view title_of(const Record& record) {
  for (const auto& [key, value] : record.metadata) {
    if (key != TITLE_KEY) continue;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
  }
  return {};
}

struct Counts {
  std::int64_t title = 0;
  std::int64_t document = 0;
};

// Adds the non-stop terms of `text` to `counts`; returns how many there were.
std::int64_t count_terms(std::string_view text, bool in_title,
                         std::unordered_map<std::string, Counts>& counts) {
  std::int64_t length = 0;
  for (auto& term : word_terms(text)) {
    if (is_stop_word(term.text)) continue;
    ++length;
    auto& count = counts[std::move(term.text)];
    ++(in_title ? count.title : count.document);
  }
  return length;
}

void add_to_totals(SqliteDatabase& database, std::int64_t collection, std::int64_t records,
                   std::int64_t title_length, std::int64_t document_length) {
  auto add = database.statement(ADD_TO_TOTALS);
  add.bind(1, collection);
  add.bind(2, records);
  add.bind(3, title_length);
  add.bind(4, document_length);
  add.step();
}

// Whether `phrase` stands, its terms consecutive, among the terms of `text`.
bool stands_in(const std::vector<std::string>& phrase, std::string_view text) {
  const auto terms = word_terms(text);
  return std::search(terms.begin(), terms.end(), phrase.begin(), phrase.end(),
                     [](const WordTerm& term, const std::string& word) {
                       return term.text == word;
                     }) != terms.end();
}

double normalised_length(double b, std::int64_t length, double mean) {
  return 1 - b + b * static_cast<double>(length) / (mean > 0 ? mean : 1);
}

}  // namespace

void create_keyword_tables(SqliteDatabase& database) { database.execute(CREATE_TABLES); }

void index_record_words(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                        const Record& record) {
  std::unordered_map<std::string, Counts> counts;
  const std::int64_t title_length = count_terms(title_of(record), true, counts);
  const std::int64_t document_length = count_terms(record.document, false, counts);
  for (const auto& [term, count] : counts) {
    std::int64_t term_number = 0;
    {
      auto add = database.statement(ADD_TERM);
      add.bind(1, collection);
      add.bind(2, term);
      add.step();
      term_number = add.column_int64(0);
    }
    auto insert = database.statement(INSERT_POSTING);
    insert.bind(1, term_number);
    insert.bind(2, number);
    insert.bind(3, count.title);
    insert.bind(4, count.document);
    insert.step();
  }
  auto lengths = database.statement(INSERT_LENGTHS);
  lengths.bind(1, number);
  lengths.bind(2, title_length);
  lengths.bind(3, document_length);
  lengths.step();
  add_to_totals(database, collection, 1, title_length, document_length);
}

void unindex_record_words(SqliteDatabase& database, std::int64_t collection,
                          std::int64_t number) {
  std::int64_t title_length = 0;
  std::int64_t document_length = 0;
  {
    auto select = database.statement(SELECT_LENGTHS);
    select.bind(1, number);
    if (!select.step()) return;
    title_length = select.column_int64(0);
    document_length = select.column_int64(1);
  }
  std::vector<std::int64_t> terms;
  {
    auto select = database.statement(SELECT_RECORD_TERMS);
    select.bind(1, number);
    while (select.step()) terms.push_back(select.column_int64(0));
  }
  auto erase = database.statement(DELETE_POSTINGS);
  erase.bind(1, number);
  erase.step();
  for (const std::int64_t term : terms) {
    bool unused = false;
    {
      auto drop = database.statement(DROP_TERM);
      drop.bind(1, term);
      unused = drop.step() && drop.column_int64(0) == 0;
    }
    if (unused) {
      auto erase_term = database.statement(DELETE_TERM);
      erase_term.bind(1, term);
      erase_term.step();
    }
  }
  auto erase_lengths = database.statement(DELETE_LENGTHS);
  erase_lengths.bind(1, number);
  erase_lengths.step();
  add_to_totals(database, collection, -1, -title_length, -document_length);
}

bool is_indexed(SqliteDatabase& database, std::int64_t number) {
  auto select = database.statement(SELECT_LENGTHS);
  select.bind(1, number);
  return select.step();
}

std::size_t count_unindexed(SqliteDatabase& database, std::int64_t collection) {
  auto count = database.statement(COUNT_UNINDEXED);
  count.bind(1, collection);
  count.step();
  return static_cast<std::size_t>(count.column_int64(0));
}

std::vector<std::int64_t> select_unindexed(SqliteDatabase& database, std::int64_t collection,
                                           std::int64_t after, std::int64_t limit) {
  auto select = database.statement(SELECT_UNINDEXED);
  select.bind(1, collection);
  select.bind(2, after);
  select.bind(3, limit);
  std::vector<std::int64_t> numbers;
  while (select.step()) numbers.push_back(select.column_int64(0));
  return numbers;
}

std::vector<KeywordMatch> rank_by_keywords(SqliteDatabase& database, std::int64_t collection,
                                           std::string_view text, std::int64_t n,
                                           const std::optional<std::vector<std::int64_t>>& allowed,
                                           const KeywordWeights& weights) {
  if (n <= 0) return {};
  KeywordQuery query = parse_keyword_query(text);
  if (query.terms.size() > MAX_QUERY_TERMS) query.terms.resize(MAX_QUERY_TERMS);
  const std::size_t terms = query.terms.size();
  if (terms == 0) return {};

  double records = 0;
  double mean_title = 0;
  double mean_document = 0;
  {
    auto totals = database.statement(SELECT_TOTALS);
    totals.bind(1, collection);
    if (!totals.step() || totals.column_int64(0) <= 0) return {};
    records = static_cast<double>(totals.column_int64(0));
    mean_title = static_cast<double>(totals.column_int64(1)) / records;
    mean_document = static_cast<double>(totals.column_int64(2)) / records;
  }

  // Per candidate record: a slot holding each term's part of the score and
  // a mask of the terms it holds.
  std::unordered_map<std::int64_t, std::size_t> slots;
  std::vector<std::int64_t> numbers;
  std::vector<std::uint64_t> held;
  std::vector<double> parts;
  double best = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    std::int64_t term_number = 0;
    double holders = 0;
    {
      auto select = database.statement(SELECT_TERM);
      select.bind(1, collection);
      select.bind(2, query.terms[t]);
      if (!select.step()) continue;
      term_number = select.column_int64(0);
      holders = static_cast<double>(select.column_int64(1));
    }
    const double idf = std::log(1 + (records - holders + 0.5) / (holders + 0.5));
    best += idf;
    auto postings = database.statement(SELECT_POSTINGS);
    postings.bind(1, term_number);
    while (postings.step()) {
      const std::int64_t record = postings.column_int64(0);
      if (allowed && !std::binary_search(allowed->begin(), allowed->end(), record)) continue;
      const double tf =
          weights.title * static_cast<double>(postings.column_int64(1)) /
              normalised_length(weights.b, postings.column_int64(3), mean_title) +
          static_cast<double>(postings.column_int64(2)) /
              normalised_length(weights.b, postings.column_int64(4), mean_document);
      auto [slot, added] = slots.try_emplace(record, numbers.size());
      if (added) {
        numbers.push_back(record);
        held.push_back(0);
        parts.resize(parts.size() + terms, 0);
      }
      held[slot->second] |= std::uint64_t{1} << t;
      parts[slot->second * terms + t] = idf * tf / (weights.k1 + tf);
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
  matches.reserve(numbers.size());
  for (std::size_t slot = 0; slot < numbers.size(); ++slot) {
    std::uint64_t counted = held[slot] & ~in_phrases;
    std::optional<Record> record;
    for (std::size_t p = 0; p < query.phrases.size(); ++p) {
      const std::uint64_t mask = phrase_masks[p];
      if (mask == 0 || (held[slot] & mask) != mask || (counted & mask) == mask) continue;
      if (!record) record = read_record(database, numbers[slot]);
      if (stands_in(query.phrases[p], title_of(*record)) ||
          stands_in(query.phrases[p], record->document)) {
        counted |= mask;
      }
    }
    if (counted == 0) continue;
    KeywordMatch match{numbers[slot], {}, 0, best, 0, terms};
    for (std::size_t t = 0; t < terms; ++t) {
      if ((counted >> t & 1) == 0) continue;
      match.score += parts[slot * terms + t];
      ++match.matched_terms;
    }
    matches.push_back(match);
  }
  const auto better = [](const KeywordMatch& a, const KeywordMatch& b) {
    return a.score != b.score ? a.score > b.score : a.number < b.number;
  };
  const auto kept = std::min(matches.size(), static_cast<std::size_t>(n));
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(kept),
                    matches.end(), better);
  matches.resize(kept);
  for (auto& match : matches) {
    auto select = database.statement(SELECT_ID);
    select.bind(1, match.number);
    select.step();
    match.id = select.column_text(0);
  }
  return matches;
}

}  // namespace ostrivane::vectorstore
