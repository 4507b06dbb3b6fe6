// The tombstones of a store's collections: a row of `tombstones` per
// collection and key, holding the key's SHA-256 digest (never the key) and
// the latest time it was removed at.
//
// Every function throws StoreError on a database failure. None is
// thread-safe: the caller serialises use of the database. Writers run inside
// the caller's Transaction.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_TOMBSTONE_TABLE_H_
#define OSTRIVANE_VECTORSTORE_TABLES_TOMBSTONE_TABLE_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vectorstore/record.h"
#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// Creates the table when it is missing.
void create_tombstone_table(SqliteDatabase& database);

// Records the tombstone in `collection`, keeping the later time when its key
// has one already. Throws StoreError, writing nothing, when its time is NaN.
// O(log N + size of the key).
void write_tombstone(SqliteDatabase& database, std::int64_t collection, const Tombstone& tombstone);

// The time of the tombstone of `key` in `collection`, or nothing when it has
// none. O(log N + size of the key).
std::optional<double> read_tombstone(SqliteDatabase& database, std::int64_t collection,
                                     std::string_view key);

// Records the tombstone by its digest in `collection`, keeping the later
// time when the digest has one already. Throws StoreError, writing nothing,
// when its time is NaN. O(log N).
void write_digest_tombstone(SqliteDatabase& database, std::int64_t collection,
                            const DigestTombstone& tombstone);

// At most `limit` tombstones of `collection`, in the byte order of their
// digests, starting just after `after` when given. O(log N + limit).
std::vector<DigestTombstone> read_tombstone_page(SqliteDatabase& database, std::int64_t collection,
                                                 const std::optional<std::array<std::byte, 32>>& after,
                                                 std::int64_t limit);

// Removes the tombstone of `key` from `collection`, when there is one.
// O(log N + size of the key).
void erase_tombstone(SqliteDatabase& database, std::int64_t collection, std::string_view key);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_TOMBSTONE_TABLE_H_
