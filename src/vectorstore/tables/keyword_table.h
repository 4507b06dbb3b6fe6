// The words of a collection's records as the store's database keeps them:
// one row of `keyword_records` per indexed record (its collection, its title
// and document lengths in terms, and its distinct terms with their counts in
// the title and in the document, as lines "term<TAB>title<TAB>document" in
// one blob). A record without a row is not indexed yet. The postings a
// search reads are built from these rows in memory (keyword_index.h), so a
// write touches one row whatever the number of terms, and a removal takes
// every word of the record with that row.
//
// The table keeps the words as given: index/word_counts.h counts them from
// a record and reads their terms back.
//
// Every function throws StoreError on a database failure. None is
// thread-safe: the caller serialises use of the database. Writers run inside
// the caller's Transaction.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_KEYWORD_TABLE_H_
#define OSTRIVANE_VECTORSTORE_TABLES_KEYWORD_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vectorstore/record.h"
#include "vectorstore/record_words.h"
#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// Creates the keyword table when missing; every record already stored is so
// left unindexed.
void create_keyword_tables(SqliteDatabase& database);

// Writes the words of record `number` of `collection`, replacing any there.
void write_record_words(SqliteDatabase& database, std::int64_t collection,
                        std::int64_t number, const RecordWords& words);

// Deletes the words of record `number` and returns them, or nothing when it
// had none.
std::optional<RecordWords> delete_record_words(SqliteDatabase& database, std::int64_t number);

// Calls `visit` with the words of the indexed records of the collection
// numbered below `before`, at most `limit` of them, highest number first.
// Throws StoreError also when a row is malformed. O(log N + limit) rows read.
void load_record_words(SqliteDatabase& database, std::int64_t collection, std::int64_t before,
                       std::size_t limit,
                       const std::function<void(std::int64_t number, RecordWords words)>& visit);

// Number of indexed records of the collection numbered below `before`. O(N).
std::size_t count_indexed_before(SqliteDatabase& database, std::int64_t collection,
                                 std::int64_t before);

// Whether record `number` is indexed. O(log N).
bool is_indexed(SqliteDatabase& database, std::int64_t number);

// Number of records of the collection not indexed yet. O(N).
std::size_t count_unindexed(SqliteDatabase& database, std::int64_t collection);

// The numbers of at most `limit` records of the collection not indexed yet,
// above `after`, in number order.
std::vector<std::int64_t> select_unindexed(SqliteDatabase& database, std::int64_t collection,
                                           std::int64_t after, std::int64_t limit);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_KEYWORD_TABLE_H_
