// The one-bit codes of a collection's windows as the store's database keeps
// them: one row of `window_codes` per record (its number, its collection
// and the codes of all its windows as one blob, laid out as
// index/window_codes.h says), apart from `records` so that opening a large
// collection reads this compact table and never the float windows. Written
// in the transaction of every write of a record's windows; a record without
// a row (stored before the table existed) gets one from CodePacking
// (upgrade_passes.h) and is searched meanwhile with codes computed from its
// floats at open (index_loading.h).
//
// Every function throws StoreError on a database failure. None is
// thread-safe: the caller serialises use of the database. Writers run inside
// the caller's Transaction.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_CODE_TABLE_H_
#define OSTRIVANE_VECTORSTORE_TABLES_CODE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// Creates the table when missing.
void create_code_table(SqliteDatabase& database);

// Writes (or replaces) `codes`, the blob of the codes of record `number` of
// `collection`.
void write_codes(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                 std::span<const std::byte> codes);

// Deletes the codes of record `number`, if any.
void delete_codes(SqliteDatabase& database, std::int64_t number);

// Number of records of the collection without codes. O(N log N).
std::size_t count_uncoded(SqliteDatabase& database, std::int64_t collection);

// The numbers of at most `limit` records of the collection without codes,
// above `after`, in number order.
std::vector<std::int64_t> select_uncoded(SqliteDatabase& database, std::int64_t collection,
                                         std::int64_t after, std::int64_t limit);

// The numbers of every record of the collection without codes, in number
// order. O(N log N).
std::vector<std::int64_t> select_all_uncoded(SqliteDatabase& database, std::int64_t collection);

// Bytes of the codes of the collection's records, summed. O(N).
std::size_t coded_bytes(SqliteDatabase& database, std::int64_t collection);

// Windows of `dimension` floats held by the records of the collection
// without codes. O(N).
std::size_t count_uncoded_windows(SqliteDatabase& database, std::int64_t collection,
                                  std::size_t dimension);

// Calls visit(number, codes) for each record of the collection with codes,
// in number order; `codes` is valid only during the call. Passes on what
// `visit` throws. O(size of the table).
void for_each_record_codes(
    SqliteDatabase& database, std::int64_t collection,
    const std::function<void(std::int64_t number, std::span<const std::byte> codes)>& visit);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_CODE_TABLE_H_
