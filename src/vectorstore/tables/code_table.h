// The one-bit codes of a collection's windows as the store's database keeps
// them: one row of `window_codes` per record (its number, its collection
// and WindowCodes::bytes() of all its windows), apart from `records` so
// that opening a large collection reads this compact table and never the
// float windows. Written in the transaction of every write of a record's
// windows; a record without a row (stored before the table existed) gets
// one from CodePacking (upgrade_passes.h) and is searched meanwhile with codes
// computed from its floats at open.
//
// Every function throws StoreError on a database failure. None is
// thread-safe: the caller serialises use of the database. Writers run inside
// the caller's Transaction.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_CODE_TABLE_H_
#define OSTRIVANE_VECTORSTORE_TABLES_CODE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vectorstore/index/embedding_index.h"
#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// Creates the table when missing.
void create_code_table(SqliteDatabase& database);

// Writes (or replaces) the codes of record `number` of `collection`.
void write_codes(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                 const WindowCodes& codes);

// Deletes the codes of record `number`, if any.
void delete_codes(SqliteDatabase& database, std::int64_t number);

// Number of records of the collection without codes. O(N log N).
std::size_t count_uncoded(SqliteDatabase& database, std::int64_t collection);

// The numbers of at most `limit` records of the collection without codes,
// above `after`, in number order.
std::vector<std::int64_t> select_uncoded(SqliteDatabase& database, std::int64_t collection,
                                         std::int64_t after, std::int64_t limit);

// The index of the collection's windows, exact while it holds at most
// `exact_scan_windows` windows: then built from every record's float windows
// as before (O(W·d) read), otherwise from the codes table alone, plus the
// floats of the records without codes. Throws StoreError when a blob is
// malformed.
std::unique_ptr<EmbeddingIndex> load_index(SqliteDatabase& database, std::int64_t collection,
                                           std::size_t dimension,
                                           std::size_t exact_scan_windows);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_CODE_TABLE_H_
