#include "vectorstore/index_loading.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vectorstore/tables/code_table.h"
#include "vectorstore/tables/record_table.h"

namespace ostrivane::vectorstore {
namespace {

// The records' codes from the table, merged in number order with those
// computed from the floats of the records in `uncoded`.
void load_codes(SqliteDatabase& database, std::int64_t collection, std::size_t dimension,
                const std::vector<std::int64_t>& uncoded, EmbeddingIndex& index) {
  auto next_uncoded = uncoded.begin();
  const auto append_uncoded_before = [&](std::int64_t limit) {
    for (; next_uncoded != uncoded.end() && *next_uncoded < limit; ++next_uncoded) {
      const std::vector<float> windows = read_windows(database, *next_uncoded, dimension);
      index.append(*next_uncoded, {std::nullopt, WindowCodes(windows, dimension)});
    }
  };
  for_each_record_codes(database, collection,
                        [&](std::int64_t number, std::span<const std::byte> codes) {
                          append_uncoded_before(number);
                          try {
                            index.append(number, {std::nullopt,
                                                  WindowCodes::from_bytes(codes, dimension)});
                          } catch (const std::invalid_argument& malformed) {
                            throw StoreError("record " + std::to_string(number) + " has " +
                                             malformed.what());
                          }
                        });
  append_uncoded_before(INT64_MAX);
}

}  // namespace

std::unique_ptr<EmbeddingIndex> load_index(SqliteDatabase& database, std::int64_t collection,
                                           std::size_t dimension,
                                           std::size_t exact_scan_windows) {
  auto index = std::make_unique<EmbeddingIndex>(dimension, exact_scan_windows);
  const std::size_t windows =
      coded_bytes(database, collection) / WindowCodes::row_bytes(dimension) +
      count_uncoded_windows(database, collection, dimension);
  index->reserve(count_records(database, collection), windows);
  if (index->exact()) {
    for_each_record_windows(database, collection, dimension,
                            [&](std::int64_t number, std::span<const float> record_windows) {
                              index->append(number, EmbeddingIndex::Entry::of(record_windows,
                                                                              dimension));
                            });
  } else {
    load_codes(database, collection, dimension, select_all_uncoded(database, collection), *index);
  }
  return index;
}

}  // namespace ostrivane::vectorstore
