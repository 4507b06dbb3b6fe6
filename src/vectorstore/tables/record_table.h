// The tables of a store's database and the reads and writes of their rows.
//
// A collection is a row of `collections`, which also names the model that
// made its embeddings and their dimension; a record is a row of `records`,
// numbered in the order records are first added, carrying the embeddings of
// its document's windows, one after the other, as a float32 blob in the
// machine's byte order, `written`, a number that grows with every write so
// that the newest write has the largest, and `windowed`, 1 once the blob
// holds the windows of the whole document as plan_windows() cuts it, 0 for a
// record written before: its blob is the one embedding of its opening
// (format version 0) or the windows of an earlier plan (version 1; see
// store_format.h).
// Metadata pairs are rows of `collection_metadata` and `record_metadata`
// keyed by owner and position; their `value` column has no type affinity,
// so text stays text and a number stays a double. An index on
// (collection, key, value, record) finds records by a metadata value.
//
// Every function throws StoreError on a database failure. None is
// thread-safe: the caller serialises use of the database. Writers run inside
// the caller's Transaction.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_RECORD_TABLE_H_
#define OSTRIVANE_VECTORSTORE_TABLES_RECORD_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vectorstore/record.h"
#include "vectorstore/tables/sqlite_database.h"

namespace ostrivane::vectorstore {

// Creates the tables and indexes of collections and records that are
// missing, and adds the model column to a `collections` table and the
// `windowed` column (0 in every row) to a `records` table made before they
// existed.
void create_record_tables(SqliteDatabase& database);

// Marks every record of every collection as not windowed, to be embedded
// again. O(N).
void unmark_windowed(SqliteDatabase& database);

struct CollectionRow {
  std::int64_t number;
  Metadata metadata;
};

// The model whose embeddings a collection holds.
struct ModelSignature {
  std::string name;
  std::size_t dimension;
};

// Returns the collection called `name`, created with `metadata` and `model`
// when missing. A collection that names no model yet (made before models
// were recorded) has its dimension checked and `model`'s name written.
// Throws StoreError when it exists with another model name or dimension.
CollectionRow find_or_create_collection(SqliteDatabase& database,
                                        const std::string& name,
                                        const Metadata& metadata,
                                        const ModelSignature& model);

// Calls visit(number, windows) for every record of the collection, in
// record number order, with its windows row after row; `windows` is valid
// only during the call. Throws StoreError when a record's blob is not a
// non-zero whole number of embeddings of `dimension` floats, and passes on
// what `visit` throws. O(W·d) for W windows, one record's windows held at a
// time.
void for_each_record_windows(
    SqliteDatabase& database, std::int64_t collection, std::size_t dimension,
    const std::function<void(std::int64_t number, std::span<const float> windows)>& visit);

// Inserts a record as the most recently written one and returns its number,
// which is larger than that of every record before. Throws StoreError when
// the collection has a record with that id or a metadata number is NaN.
std::int64_t insert_record(SqliteDatabase& database, std::int64_t collection,
                           const Record& record,
                           std::span<const float> embedding);

// Replaces the document, embedding and metadata of the record with
// record.id, makes it the most recently written one and returns its number.
// Throws StoreError when there is no such record or a metadata number is
// NaN.
std::int64_t update_record(SqliteDatabase& database, std::int64_t collection,
                           const Record& record,
                           std::span<const float> embedding);

// Deletes the record with this id and its metadata. Returns its number, or
// nothing when the collection has no such record.
std::optional<std::int64_t> delete_record(SqliteDatabase& database,
                                          std::int64_t collection,
                                          const std::string& id);

// Returns the record with this id, or nothing when the collection has none.
// O(log N).
std::optional<Record> read_record_by_id(SqliteDatabase& database,
                                        std::int64_t collection,
                                        const std::string& id);

// The number of the record with this id, or nothing when the collection has
// none. O(log N).
std::optional<std::int64_t> read_record_number(SqliteDatabase& database,
                                               std::int64_t collection,
                                               const std::string& id);

// The windows of the record with this number, as for_each_record_windows()
// reads them. Throws StoreError when it is missing or its blob is malformed.
std::vector<float> read_windows(SqliteDatabase& database, std::int64_t number,
                                std::size_t dimension);

// Number of records of the collection. O(N).
std::size_t count_records(SqliteDatabase& database, std::int64_t collection);

// The number that `count_sql`, a query whose parameter 1 is the collection,
// gives for `collection`.
std::size_t count_in_collection(SqliteDatabase& database, const char* count_sql,
                                std::int64_t collection);

// The record numbers that `select_sql` gives, a query of one column whose
// parameters are the collection (1), the number they follow (2) and their
// most (3).
std::vector<std::int64_t> select_numbers(SqliteDatabase& database, const char* select_sql,
                                         std::int64_t collection, std::int64_t after,
                                         std::int64_t limit);

// Number of records of the collection still embedded from their opening only.
// O(N).
std::size_t count_unwindowed(SqliteDatabase& database, std::int64_t collection);

// The numbers of at most `limit` records of the collection still embedded
// from their opening only, above `after`, in number order.
std::vector<std::int64_t> select_unwindowed(SqliteDatabase& database, std::int64_t collection,
                                            std::int64_t after, std::int64_t limit);

// Replaces the blob of record `number` with `windows` and marks it windowed,
// leaving `written` alone, if it is still unwindowed; returns whether it was
// (a record updated meanwhile already holds the windows of its new document).
bool write_windows(SqliteDatabase& database, std::int64_t number, std::span<const float> windows);

// Appends `window` to the windows of record `number`, which must exist, if it is windowed, and
// returns all its windows then; nothing, changing nothing, for a record not windowed (its
// windows are all embedded again later). O(windows of the record).
std::optional<std::vector<float>> append_window(SqliteDatabase& database, std::int64_t number,
                                                std::span<const float> window);

// Whether a record has this number. O(log N).
bool record_exists(SqliteDatabase& database, std::int64_t number);

// The id of the record with this number, which must exist. O(log N).
std::string read_record_id(SqliteDatabase& database, std::int64_t number);

// Returns the record with this number, which must exist.
Record read_record(SqliteDatabase& database, std::int64_t number);

// Returns at most `limit` records of the collection, the most recently
// written first. O(log N + limit).
std::vector<Record> read_recent_records(SqliteDatabase& database,
                                        std::int64_t collection,
                                        std::int64_t limit);

// Returns at most `limit` records having a number under `key`, ordered by
// that number, largest first, then by id, largest first, starting after
// `after` in that order (from the start when absent). A record appears once
// for every such pair it holds; text values under `key` are passed over.
// Reads through the value index: O(log N + limit), plus a sort of each run
// of equal values. Kept apart from read_recent_records, which orders by
// write rather than by a metadata value.
std::vector<PageEntry> read_records_before(SqliteDatabase& database,
                                           std::int64_t collection,
                                           const std::string& key,
                                           const std::optional<PagePosition>& after,
                                           std::int64_t limit);
// Returns at most `limit` records of the collection that have a number under
// metadata `key`, the highest number first (records with equal numbers:
// the later added first). Records without a number under `key` are not
// among them. O(log N + limit).
std::vector<Record> read_records_by_highest(SqliteDatabase& database,
                                            std::int64_t collection,
                                            const std::string& key,
                                            std::int64_t limit);

// Returns the ids of at most `limit` records of the collection with a
// metadata pair (key, value), in record number order. O(log N + limit).
std::vector<std::string> select_ids_where(SqliteDatabase& database,
                                          std::int64_t collection,
                                          const std::string& key,
                                          const MetadataValue& value,
                                          std::int64_t limit);

// Returns the texts that records of the collection hold under metadata
// `key`, each once, in byte order. Reads one entry of the value index per
// text: O(V log N) for V distinct texts.
std::vector<std::string> select_distinct_texts(SqliteDatabase& database,
                                               std::int64_t collection,
                                               const std::string& key);

// For testing: the queries whose plans are checked to read through an index.

// The query behind ids_where(): ?1 collection, ?2 key, ?3 value, ?4 limit.
// Exposed so that its plan can be checked to use the value index.
inline constexpr char SELECT_IDS_WHERE[] =
    "SELECT r.id FROM record_metadata AS m JOIN records AS r ON r.number = m.record"
    " WHERE m.collection = ?1 AND m.key = ?2 AND m.value = ?3"
    " GROUP BY m.record ORDER BY m.record LIMIT ?4";

// The query behind select_distinct_texts(): ?1 collection, ?2 key, ?3 the
// value to step past. Exposed so that its plan can be checked to use the
// value index.
inline constexpr char SELECT_TEXT_AFTER[] =
    "SELECT value FROM record_metadata WHERE collection = ?1 AND key = ?2 AND value > ?3"
    " ORDER BY value LIMIT 1";

// The query behind read_recent_records(): ?1 collection, ?2 limit. Exposed
// so that its plan can be checked to use the index on `written`.
inline constexpr char SELECT_RECENT[] =
    "SELECT number, id, document FROM records WHERE collection = ?1"
    " ORDER BY written DESC LIMIT ?2";

// The query behind read_records_before(): ?1 collection, ?2 key, ?3 the
// value to stay at or below, ?4 the id that records at exactly ?3 must stay
// below, or NULL to take none of them, ?5 limit. Ties of value are ordered by
// id, largest first.
inline constexpr char SELECT_BEFORE[] =
    "SELECT r.number, r.id, r.document, m.value"
    " FROM record_metadata AS m JOIN records AS r ON r.number = m.record"
    " WHERE m.collection = ?1 AND m.key = ?2 AND m.value <= ?3"
    " AND (m.value < ?3 OR (?4 IS NOT NULL AND r.id < ?4))"
    " ORDER BY m.value DESC, r.id DESC LIMIT ?5";
// The query behind read_records_by_highest(): ?1 collection, ?2 key, ?3
// limit. Every number sorts below every text in SQLite, so "value < ''"
// keeps the numbers and lets the value index be walked backwards. Exposed so
// that its plan can be checked to use that index.
inline constexpr char SELECT_BY_HIGHEST[] =
    "SELECT record FROM record_metadata WHERE collection = ?1 AND key = ?2 AND value < ''"
    " ORDER BY value DESC, record DESC LIMIT ?3";

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_RECORD_TABLE_H_
