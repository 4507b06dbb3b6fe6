// The records of a collection that a RecordFilter lets through, read from
// the metadata value index of record_table.h.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_RECORD_FILTER_H_
#define OSTRIVANE_VECTORSTORE_TABLES_RECORD_FILTER_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "vectorstore/record.h"
#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// The numbers of the records of `collection` that `filter` lets through,
// ascending, each once; nothing for an empty filter (every record passes).
// Throws StoreError when a bound of filter.number is NaN or the database
// fails. Reads only the matching index entries: O(M log M) for M of them,
// plus O(log N) per text value. Not thread-safe: the caller serialises use
// of the database.
std::optional<std::vector<std::int64_t>> filtered_records(SqliteDatabase& database,
                                                          std::int64_t collection,
                                                          const RecordFilter& filter);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_RECORD_FILTER_H_
