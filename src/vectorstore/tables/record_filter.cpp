#include "vectorstore/tables/record_filter.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

namespace ostrivane::vectorstore {
namespace {

// Both read through record_metadata_by_value. A text parameter matches text
// values only; SQLite orders every number before every text, so numeric
// bounds (infinite when absent) never let a text value through.
constexpr char SELECT_TEXT_MATCHES[] =
    "SELECT record FROM record_metadata WHERE collection = ?1 AND key = ?2 AND value = ?3";
constexpr char SELECT_NUMBER_MATCHES[] =
    "SELECT record FROM record_metadata"
    " WHERE collection = ?1 AND key = ?2 AND value >= ?3 AND value <= ?4";

void sort_unique(std::vector<std::int64_t>& records) {
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
}

void append_rows(Statement& select, std::vector<std::int64_t>& records) {
  while (select.step()) records.push_back(select.column_int64(0));
}

std::vector<std::int64_t> text_matches(SqliteDatabase& database, std::int64_t collection,
                                       const RecordFilter::TextIn& text) {
  std::vector<std::int64_t> records;
  for (const std::string& value : text.values) {
    Statement select = database.statement(SELECT_TEXT_MATCHES);
    select.bind(1, collection);
    select.bind(2, text.key);
    select.bind(3, value);
    append_rows(select, records);
  }
  sort_unique(records);
  return records;
}

std::vector<std::int64_t> number_matches(SqliteDatabase& database, std::int64_t collection,
                                         const RecordFilter::NumberIn& number) {
  constexpr double INFINITE = std::numeric_limits<double>::infinity();
  const double low = number.low.value_or(-INFINITE);
  const double high = number.high.value_or(INFINITE);
  if (std::isnan(low) || std::isnan(high)) {
    throw StoreError("a bound of the filter on \"" + number.key + "\" is NaN");
  }
  std::vector<std::int64_t> records;
  Statement select = database.statement(SELECT_NUMBER_MATCHES);
  select.bind(1, collection);
  select.bind(2, number.key);
  select.bind(3, low);
  select.bind(4, high);
  append_rows(select, records);
  sort_unique(records);
  return records;
}

}  // namespace

std::optional<std::vector<std::int64_t>> filtered_records(SqliteDatabase& database,
                                                          std::int64_t collection,
                                                          const RecordFilter& filter) {
  if (filter.empty()) return std::nullopt;
  std::optional<std::vector<std::int64_t>> passing;
  if (filter.number) passing = number_matches(database, collection, *filter.number);
  if (filter.text) {
    std::vector<std::int64_t> texts = text_matches(database, collection, *filter.text);
    if (!passing) return texts;
    std::vector<std::int64_t> both;
    std::set_intersection(passing->begin(), passing->end(), texts.begin(), texts.end(),
                          std::back_inserter(both));
    return both;
  }
  return passing;
}

}  // namespace ostrivane::vectorstore
