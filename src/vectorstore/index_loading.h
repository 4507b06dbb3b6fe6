// The reading of a collection's embedding index from its tables when the
// store opens the collection: the one place that hands rows of
// tables/record_table.h and tables/code_table.h to index/embedding_index.h.
//
// Not thread-safe: the caller serialises use of the database.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_LOADING_H_
#define OSTRIVANE_VECTORSTORE_INDEX_LOADING_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vectorstore/index/embedding_index.h"
#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// The index of the collection's windows, exact while it holds at most
// `exact_scan_windows` windows: then built from every record's float windows
// (O(W·d) read), otherwise from the codes table alone, plus the floats of
// the records without codes. Either way one record's windows are read at a
// time. Throws StoreError on a database failure or when a blob is
// malformed, and std::bad_alloc.
std::unique_ptr<EmbeddingIndex> load_index(SqliteDatabase& database, std::int64_t collection,
                                           std::size_t dimension,
                                           std::size_t exact_scan_windows);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_LOADING_H_
