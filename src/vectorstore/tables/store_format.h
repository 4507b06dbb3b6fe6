// The format versions of a store's database and the steps between them.
//
// The database's user_version is its format version:
//   0  a new, empty database, or a store written before documents were
//      embedded as windows: each record's blob is the one embedding of its
//      opening, and `records` has no `windowed` column;
//   1  windows of an earlier plan (254 pieces every 126);
//   2  windows as plan_windows() cuts them now;
//   3  tombstones (tombstone_table.h);
//   4  the keyword index (keyword_table.h);
//   5  the one-bit codes of the windows (code_table.h);
//   6  the replaced versions of records (replaced_table.h).
// The records of versions 0 and 1 are marked not windowed on the way and
// embedded again by WindowEmbedding (upgrade_passes.h) once the store is open; the
// records of versions 0 to 3 are left unindexed by the step to 4, and
// WordIndexing indexes them once the store is open; the
// records of versions 0 to 4 have no codes after the step to 5, and
// CodePacking writes them once the store is open.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_STORE_FORMAT_H_
#define OSTRIVANE_VECTORSTORE_TABLES_STORE_FORMAT_H_

#include <cstdint>

#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// The format version this program writes.
inline constexpr std::int64_t FORMAT_VERSION = 6;

// The database's format version (its user_version), as found.
std::int64_t format_version(SqliteDatabase& database);

// Brings the database to FORMAT_VERSION one version at a time, each step in
// a transaction of its own that also writes the version it reaches, so that
// a process killed part-way leaves a database of some version between, from
// which the next call goes on. Does nothing to a database at FORMAT_VERSION.
// Throws StoreError, changing nothing, when the database has a newer format
// version than FORMAT_VERSION or a negative one; StoreError when a step fails, which leaves the
// database at the version before that step. Each step is O(N) at most.
void upgrade_format(SqliteDatabase& database);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_STORE_FORMAT_H_
