// The replaced versions of a store's records: a row of `replaced_documents` per document that an
// update replaced, holding that document, the record's title then (title_of()), the time it was replaced and the number of the record it belonged to, so
// that a replaced text can be recovered until it is pruned. A record's removal removes its rows in
// the same transaction.
//
// Every function throws StoreError on a database failure. None is thread-safe: the caller
// serialises use of the database. Writers run inside the caller's Transaction.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_REPLACED_TABLE_H_
#define OSTRIVANE_VECTORSTORE_TABLES_REPLACED_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vectorstore/record.h"
#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// Creates the table and its indexes when missing.
void create_replaced_table(SqliteDatabase& database);

// Keeps `replaced`'s document and title as replaced at `replaced_at` from record `number` of
// `collection`. Throws StoreError, writing nothing, when `replaced_at` is NaN. O(log R + size of
// the document) for R rows.
void write_replaced(SqliteDatabase& database, std::int64_t collection, std::int64_t number,
                    const Record& replaced, double replaced_at);

// The replaced versions of record `number`, the most recently replaced first (equal times: the
// later kept first). O(log R + their size).
std::vector<ReplacedVersion> read_replaced(SqliteDatabase& database, std::int64_t number);

// Deletes the replaced versions of record `number`. O(log R + their number).
void delete_replaced(SqliteDatabase& database, std::int64_t number);

// Whether `collection` has replaced versions replaced before `before`. O(log R).
bool has_replaced_before(SqliteDatabase& database, std::int64_t collection, double before);

// Deletes the replaced versions of `collection` replaced before `before`; returns how many.
// O(log R + their number).
std::size_t prune_replaced(SqliteDatabase& database, std::int64_t collection, double before);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_REPLACED_TABLE_H_
