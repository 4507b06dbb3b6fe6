// A persistent store of text records, each indexed by the embeddings of its
// whole document, with nearest-neighbour search by cosine distance: exact up
// to StoreOptions::exact_scan_windows windows, by one-bit codes and exact
// re-ranking above (see Collection).
//
// A Store is one directory holding one SQLite database ("store.sqlite3" and,
// while open, its write-ahead log). It holds named collections; a collection
// holds records with a unique id, a document, ordered metadata and the
// document's windows: the embeddings, computed by the Embedder the store
// was given (embedding/embedder.h; with the model's DocumentEmbedder), of the
// document's opening (its first 254 word pieces) and
// of overlapping stretches of at most 160 pieces that start on sentences and
// together cover the whole document (see embedding/text_windows.h; past
// MAX_WINDOWS = 1024 windows they spread over the document with gaps). A record's
// distance to a query is the smallest cosine distance between the query's
// embedding and any of the record's windows. A collection also indexes the
// words of each record's title and document (keyword_index.h), written with
// the record and ranked by BM25. A collection also keeps
// tombstones (see Tombstone): that a key of the caller's choosing was
// removed, and when, recorded with a removal or on their own, so that a later
// write can tell; only the key's SHA-256 digest reaches the disk.
// Every write is durable when its call returns: a process killed at any
// moment keeps every write whose call had returned and no half-written one.
// The passes that bring the records of an older store up to date run on a
// collection from upgrade_passes.h.
//
// Example:
//   auto model = std::make_shared<const ostrivane::EmbeddingModel>(model_dir);
//   ostrivane::vectorstore::Store store(
//       dir, std::make_shared<const ostrivane::DocumentEmbedder>(model));
//   auto& notes = store.get_or_create_collection("notes", {});
//   notes.add({{"n1", "the cat sat on the mat", {{"lang", std::string("en")}}}});
//   auto nearest = notes.query("where did the cat sit?", 5);

#ifndef OSTRIVANE_VECTORSTORE_VECTOR_STORE_H_
#define OSTRIVANE_VECTORSTORE_VECTOR_STORE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/wordpiece_tokenizer.h"
#include "vectorstore/index/keyword_index.h"
#include "vectorstore/record.h"

namespace ostrivane {
class Embedder;
}

namespace ostrivane::vectorstore {

class SqliteDatabase;
class EmbeddingIndex;
struct RecordDistance;
class KeywordIndex;
class StoreLock;
class WriteGate;

// The metadata by which Collection::put_by_key() tells whether a record is
// stored already; each field of a record is its first pair under that key.
struct KeyFields {
  std::string key;                    // text naming the record; none when missing or empty
  std::string date;                   // the number dating a copy of it
  std::vector<std::string> compared;  // texts that, with the document, tell two copies apart
};

// What Collection::put_by_key() did.
enum class PutOutcome {
  added,      // a new record
  updated,    // the record carrying the key, replaced in place under its id
  kept,       // the record carrying the key is dated later: left as it was
  unchanged,  // a record holds this very copy already: nothing written
  forgotten,  // the key's tombstone is no earlier than the copy: nothing written
  stale,      // the record carrying the key is no longer the one the copy was made from
};

// The terms of a copy made from the record carrying its key (a merge of
// the two) for Collection::put_by_key().
struct Succession {
  // The document of the record carrying the key when the copy was made, or
  // none when no record carried it. The copy is written only while that
  // still holds; otherwise put_by_key() writes nothing and answers stale.
  std::optional<std::string> made_from;
  // When given, a record that the copy replaces keeps its document and
  // title among its replaced versions (replaced_versions()), dated by it.
  std::optional<double> keep_replaced_at;
};

struct PutResult {
  PutOutcome outcome;
  std::string id;  // of the record written, kept or unchanged; empty for forgotten
};

// A named collection of records. Obtained from Store::get_or_create_collection
// and owned by its Store: the reference stays valid until the Store is
// destroyed.
//
// Thread-safe: any number of threads may call any member at once. Writes to
// one collection are applied one at a time; queries run concurrently with
// each other and wait for a write in progress; a write waits only for the
// queries already running, not for those that come after it. Every window
// of the collection lives in memory as a one-bit code (dimension() / 8 + 4
// bytes; embedding_index.h) and, while the collection holds at most
// StoreOptions::exact_scan_windows windows, in half precision too
// (2 × dimension() bytes per window), loaded when the store opens it and
// kept in step with every committed write; the float windows stay in the
// database, which queries read for the few records that half rounding could
// misplace or, above the threshold, for the best candidates of the codes.
// Opening a collection above the threshold reads only the codes. The
// postings of the records' words live in memory too (keyword_index.h; about
// 3 bytes per distinct term of each record), built from the database when
// the store opens the collection, or for the most recent records only then
// and for the others by WordLoading, and kept in step the same way.
class Collection {
 public:
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection();

  // Adds the records, embedding the windows of each document with the
  // store's model first (before any lock is taken, so slow embeddings hold
  // up no other call).
  // All or nothing: throws StoreError, and adds none of them, when an id
  // already exists in the collection or appears twice in `records`, a
  // metadata number is NaN, or the database fails. Durable when it returns:
  // one transaction per call. The records count as written in the order
  // given (the last one is the most recent for fetch()). Costs one embedding
  // per window and O(log N) database work per record.
  void add(const std::vector<Record>& records);

  // Replaces the document, windows (computed again from the new document,
  // before any lock is taken; every old window goes in the same transaction)
  // and metadata of each record with the same id;
  // metadata keys missing from the new metadata are gone. All or nothing:
  // throws StoreError, and changes none of them, when an id is unknown, a
  // metadata number is NaN, or the database fails. Durable when it returns:
  // one transaction per call. Each updated record becomes the
  // most recently written, in the order given. A record's position among
  // equally distant query results does not change (see query()).
  void update(const std::vector<Record>& records);

  // Writes `record` by its key (fields.key) unless the collection holds this
  // copy already or a rule keeps it out. With `date`, the date of this copy
  // (which its metadata holds under fields.date), the rules go in this order:
  //  - unchanged: a record holds the same document and the same text under
  //    each of fields.compared (a field missing or not text on either side
  //    differs): the record carrying the key (the first added of those with a
  //    pair of that key and text) or, for a record without a key, one of the
  //    first few records that have no pair under fields.key and whose number
  //    under fields.date equals `date`. Reads only; waits for no check.
  //  - forgotten: the key has a tombstone no earlier than `date`.
  //  - kept: the record carrying the key has a later number under fields.date.
  // Otherwise, and always without `date`, updates the record carrying the key
  // in place, keeping its id (record.id is then unused), or adds `record`
  // under record.id; and clears the key's tombstone in the same transaction.
  // The windows are embedded (embed_record()) only when a write follows,
  // before any lock is taken; the rules are then read again with the write,
  // under the write's lock, so that concurrent calls with one new key make
  // one record. Throws StoreError as add() and update() do. Durable when it
  // returns. Costs O(log N) database work, plus the write and its embedding.
  // With `succession`, its terms hold too (stale when they do not, checked
  // with the write, after the rules above), at the cost of reading the stored
  // document again; a replaced document it keeps goes in the write's
  // transaction.
  PutResult put_by_key(const Record& record, const KeyFields& fields,
                       std::optional<double> date,
                       const std::optional<Succession>& succession = std::nullopt);

  // The replaced versions that put_by_key() kept of the record with this id,
  // the most recently replaced first; none for an unknown id. O(log N + their
  // size). Throws StoreError on a database failure.
  std::vector<ReplacedVersion> replaced_versions(const std::string& id);

  // Deletes the replaced versions of the collection replaced before
  // `before`, in one durable transaction; returns how many. Writes, and
  // waits for the check, only when there are some. O(log R + their number)
  // for R kept. Throws StoreError on a database failure.
  std::size_t prune_replaced(double before);

  // Returns the ids of at most `limit` records having a metadata pair with
  // this key and a value equal to `value`: the same type and, for text, the
  // same bytes; for numbers, equal doubles. Records come in the order they
  // were first added, each once even when it has the pair more than once.
  // Empty for limit <= 0. Uses an index on (key, value):
  // O(log N + limit) rows read. Throws StoreError on a database failure.
  std::vector<std::string> ids_where(const std::string& key,
                                     const MetadataValue& value,
                                     std::int64_t limit);

  // Returns the texts that records hold under the metadata key `key`, each
  // once, in byte order; numbers under `key` are not among them. Reads one
  // entry of the index on (key, value) per text: O(V log N) for V distinct
  // texts. Throws StoreError on a database failure.
  std::vector<std::string> distinct_texts(const std::string& key);

  // Returns the n records that `filter` lets through nearest to the
  // embedding of `text` by cosine distance (a record's distance being that
  // of its nearest window, in [0, 2], which each Neighbour names), nearest
  // first. Every distance returned is exact; up to
  // StoreOptions::exact_scan_windows windows so is the choice of records
  // (every window of every record passing is compared), above it a record
  // the codes underestimate may be missed (embedding_index.h).
  // Records at equal distance come in the order they were first added.
  // Empty for n <= 0; every passing record when n exceeds their number. An
  // empty text is embedded like any other. Throws StoreError when a bound of
  // the filter is NaN or on a database failure.
  std::vector<Neighbour> query(std::string_view text, std::int64_t n,
                               const RecordFilter& filter = {});

  // Removes the record with this id: its document, metadata, embedding and
  // replaced versions, and records `tombstone` when given (as add_tombstones() does), in one
  // transaction, durable when the call returns. Then checkpoints the
  // write-ahead log and truncates it, so that with secure_delete (see
  // SqliteDatabase) neither the database file nor its log keeps the
  // record's text. Returns false, changing nothing, when there is no such
  // record. Throws StoreError, changing nothing, when the tombstone's time is
  // NaN or the database fails; when only the checkpoint fails, the record is
  // gone but its text may still sit in the log until the next checkpoint.
  // O(N) to close the gap in the in-memory windows, plus O(log N + windows)
  // database work and the checkpoint.
  bool remove(const std::string& id,
              const std::optional<Tombstone>& tombstone = std::nullopt);

  // As remove(), the tombstone being that of the record's own key, when it
  // has one: its first text under `key_field`, when not empty, at `time`.
  // The record is read in the removal's transaction.
  bool remove_keyed(const std::string& id, const std::string& key_field, double time);

  // Records the tombstones in one transaction, durable when the call
  // returns; a key that has one already keeps the later of the two times.
  // All or nothing: throws StoreError, recording none, when a time is NaN
  // or the database fails. O(log T + size of the key) per tombstone, T being
  // the tombstones of the collection.
  void add_tombstones(const std::vector<Tombstone>& tombstones);

  // The time of the tombstone of `key`, or nothing when it has none.
  // O(log T + size of the key). Throws StoreError on a database failure.
  std::optional<double> tombstone_time(std::string_view key);

  // Records tombstones known only by their digests (copies of another
  // store's, DigestTombstone), as add_tombstones() does: in one transaction,
  // all or nothing, the later time kept. O(log T) per tombstone.
  void add_digest_tombstones(const std::vector<DigestTombstone>& tombstones);

  // At most `limit` tombstones of the collection in the byte order of their
  // digests, starting just after the digest `after` when given, so that
  // pages taken one after another read them all while the database lock is
  // held for one page at a time. Empty for limit <= 0. O(log T + limit).
  // Throws StoreError on a database failure.
  std::vector<DigestTombstone> tombstone_page(
      const std::optional<std::array<std::byte, 32>>& after, std::int64_t limit);

  // Returns the record with this id, or nothing when there is none.
  // O(log N). Throws StoreError on a database failure.
  std::optional<Record> get(const std::string& id);

  // Returns at most `limit` records that have a number under the metadata
  // key `key`, ordered by that number, largest first, records with equal
  // numbers by id, largest first (byte order); with `after`, only those
  // that come after it in this order, so that pages taken one after the
  // other neither repeat nor skip a record while others are written, the
  // records moved by an update excepted. A record appears once for each
  // number it holds under `key`. Empty for limit <= 0. Reads through the
  // metadata index: O(log N + limit), plus a sort of each run of equal
  // numbers. Throws StoreError on a database failure.
  std::vector<PageEntry> page_before(const std::string& key,
                                     const std::optional<PagePosition>& after,
                                     std::int64_t limit);

  // Returns at most `limit` records, the most recently written (added or
  // updated) first. Reads only those records: O(log N + limit). Empty for
  // limit <= 0. Throws StoreError on a database failure.
  std::vector<Record> fetch(std::int64_t limit);

  // Returns at most `limit` records that have a number under metadata `key`,
  // the highest number first; records with equal numbers come the later
  // added first, and records without a number under `key` not at all. Reads
  // through the metadata value index, only those records: O(log N + limit).
  // Empty for limit <= 0. Throws StoreError on a database failure.
  std::vector<Record> fetch_highest(const std::string& key, std::int64_t limit);

  // Number of records in the collection. O(1).
  std::size_t count() const;

  // Number of floats in every embedding of the collection.
  std::size_t dimension() const;

  // The metadata the collection was created with. Never changes.
  const Metadata& metadata() const;

  // The windows of `document` alone, row after row: one or more embeddings
  // of dimension() floats, the first being that of the document's opening.
  // Takes no lock of the collection. Thread-safe; see DocumentEmbedder for
  // how the model's concurrent calls share the cores.
  std::vector<float> embed_document(std::string_view document) const;

  // The windows of `record` as add() and update() embed them: those of its
  // document (embed_document()) and, when its metadata has non-empty text
  // under TITLE_KEY (the first such pair counts), one more window after
  // them, the embedding of that title. A query's best window is then the
  // title when its ordinal equals the document's number of windows. Takes no
  // lock of the collection. Thread-safe.
  std::vector<float> embed_record(const Record& record) const;

  // The embedding of a query text as query() makes it. Takes no lock of the
  // collection; goes before the batches of documents being embedded.
  std::vector<float> embed_query(std::string_view text) const;

  // As add(), with the windows given instead of computed: embeddings[i]
  // stands for records[i].document, a non-zero whole number of embeddings of
  // dimension() floats, row after row, each L2-normalised (distances are 1 -
  // dot product). add() embeds and calls this. Throws StoreError also when
  // the two lists differ in length or an embedding has the wrong size or a
  // value that is not finite. The tombstones of the keys in
  // `cleared_tombstones` (those that have one) go in the same transaction.
  void add_embedded(const std::vector<Record>& records,
                    const std::vector<std::vector<float>>& embeddings,
                    std::span<const std::string> cleared_tombstones = {});

  // As update(), with the embeddings given instead of computed; the same
  // rules as add_embedded().
  void update_embedded(const std::vector<Record>& records,
                       const std::vector<std::vector<float>>& embeddings,
                       std::span<const std::string> cleared_tombstones = {});

  // As query(), for a given L2-normalised query embedding of dimension()
  // finite floats (StoreError otherwise). Costs O(W·d + N) for the scan of
  // the W windows of the N records passing the filter (all of them without
  // one), d being dimension(), O(W·d/8 + N) above the threshold, shared
  // among the machine's cores when large, plus, with a filter, O(M log M)
  // for its M metadata matches (see filtered_records()), plus reading from
  // the database the float windows of the records that might be among the n
  // (n and the few within about 1e-3 of the n-th; above the threshold
  // EmbeddingIndex::candidates(n)) and the n winners.
  std::vector<Neighbour> query_embedded(std::span<const float> embedding, std::int64_t n,
                                        const RecordFilter& filter = {});

  // The n records that best match the words of `text` (keyword_index.h
  // states the score, word_terms.h the rules of query text, which is never
  // syntax), best first, among `allowed` (record numbers, sorted) when
  // given. Records holding no word of the query are not among them; empty
  // for n <= 0 or a query of stop words only. Reads the postings of the
  // query's terms in memory, and from the database the ids of the n and the
  // documents of the records that hold all the terms of a quoted phrase.
  // Throws StoreError on a database failure.
  std::vector<KeywordMatch> keyword_query(
      std::string_view text, std::int64_t n,
      const std::optional<std::vector<std::int64_t>>& allowed = std::nullopt);

  // The query terms of `text` and their idf, as keyword_query() weighs
  // them (KeywordIndex::term_weights). O(terms).
  std::vector<WeightedTerm> term_weights(std::string_view text) const;

  // A record found by search(): by meaning, by words or both.
  struct Match {
    Neighbour neighbour;                // its exact distance and nearest window
    std::optional<KeywordMatch> words;  // present when it holds a word of the query
  };

  // The candidates of a search by meaning and by words at once, among the
  // records `filter` lets through: the n nearest to `embedding` (as
  // query_embedded() finds them) and the n that best match the words of
  // `text` (as keyword_query() finds them), each record once, with its exact
  // distance and nearest window and, when it holds a word of the query, its
  // keyword match; first the nearest, nearest first, then the others in the
  // order of their words. Read under one lock, so that no write comes between
  // the two. Empty for n <= 0. Throws StoreError as both queries do. Costs
  // what the two cost together, plus reading the float windows of the
  // records found by words alone.
  std::vector<Match> search(std::span<const float> embedding, std::string_view text,
                            std::int64_t n, const RecordFilter& filter = {});

  // Where the windows of `document` lie in it, as embed_record() cuts them:
  // code points [begin, end) of each, the title's window excepted. Takes no
  // lock. Linear in the document.
  std::vector<PieceSpan> window_spans(std::string_view document) const;

 private:
  friend class Store;
  // The upgrade passes (upgrade_passes.h) work on the collection's rows under
  // its locks.
  friend class WordLoading;
  friend class WordIndexing;
  friend class CodePacking;
  friend class WindowEmbedding;

  Collection(SqliteDatabase& database, std::mutex& database_mutex, const WriteGate& gate,
             std::shared_ptr<const Embedder> embedder, std::int64_t number,
             Metadata metadata, std::unique_ptr<EmbeddingIndex> index,
             std::unique_ptr<KeywordIndex> keywords, std::optional<std::int64_t> words_below);

  // Throws StoreError unless `embedding` has dimension() finite floats.
  void check_query(std::span<const float> embedding) const;

  // The numbers of the records `filter` lets through (filtered_records()).
  // Takes the database's lock.
  std::optional<std::vector<std::int64_t>> passing_records(const RecordFilter& filter) const;

  // The float windows of `record`, read from the database under its lock.
  std::vector<float> float_windows(std::int64_t record) const;

  // The n records nearest to `embedding` among `passing` (every record when
  // absent), exactly. The caller holds the rows for reading.
  std::vector<RecordDistance> nearest_passing(
      std::span<const float> embedding, std::int64_t n,
      const std::optional<std::vector<std::int64_t>>& passing) const;

  std::vector<std::vector<float>> embed_documents(
      const std::vector<Record>& records) const;
  void check_embeddings(const std::vector<Record>& records,
                        const std::vector<std::vector<float>>& embeddings) const;

  // remove(), recording the tombstone that tombstone_of() returns, called in
  // the removal's transaction.
  bool remove_with(const std::string& id,
                   const std::function<std::optional<Tombstone>()>& tombstone_of);

  // What put_by_key() does once the embedding is made: reads the rules again
  // and writes, under the rows' lock, in one transaction.
  PutResult write_by_key(const Record& record, const std::vector<float>& embedding,
                         const std::optional<std::string>& key, const KeyFields& fields,
                         std::optional<double> date, const std::optional<Succession>& succession);

  SqliteDatabase& database_;
  std::mutex& database_mutex_;  // guards every use of database_
  const WriteGate& gate_;       // passed by every write before it takes a lock
  const std::shared_ptr<const Embedder> embedder_;
  const std::size_t dimension_;
  const std::int64_t number_;  // the collection's row in the database
  const Metadata metadata_;

  // Locks on rows_mutex_, taken only through write_turn_ (see the .cpp).
  std::shared_lock<std::shared_mutex> lock_rows_to_read() const;
  std::unique_lock<std::shared_mutex> lock_rows_to_write();

  // Taken shared to read, exclusively to write; always before
  // database_mutex_, never after it.
  mutable std::shared_mutex rows_mutex_;
  mutable std::mutex write_turn_;  // held by a writer while it waits for rows_mutex_
  std::unique_ptr<EmbeddingIndex> index_;  // guarded by rows_mutex_
  std::unique_ptr<KeywordIndex> keywords_;  // guarded by rows_mutex_
  // The records numbered below it have words that WordLoading has yet to
  // put in memory; none once all are there. Guarded by rows_mutex_.
  std::optional<std::int64_t> words_below_;
};

// How a Store searches its collections.
struct StoreOptions {
  // The most windows a collection holds and still scans exactly in half
  // precision; above, it searches by one-bit codes (embedding_index.h).
  // 500,000 windows (about 20,000 long conversations, twice the 10,000
  // that must stay exact) take 384 MB as halves; there a search by the codes
  // costs no more than the exact scan (docs/benchmarks.md).
  std::size_t exact_scan_windows = 500000;

  // When SQLite's quick check of the whole file runs (see Store's
  // constructor).
  enum class Check { on_open, later };
  Check check = Check::on_open;
};

// An open store: one directory, one database, any number of collections.
// Thread-safe. Destroying it closes the database; every Collection it
// handed out dies with it, so no call may be running on one then.
class Store {
 public:
  // Opens the store in `dir`, creating the directory (and its missing
  // parents) and the database when missing, and bringing the database's
  // tables to the current format version, one version at a time (see
  // store_format.h; the passes of upgrade_passes.h then bring the old records
  // up to date). Shares `embedder` to embed the documents and queries of
  // every collection. Throws
  // StoreError when the directory or database cannot be opened or created,
  // when this user cannot write them, when the database is corrupt or fails
  // the quick check run here (below), when its format version is newer than
  // this program's, and when the store is open already; std::invalid_argument
  // when `embedder` is null. Failing to load a model is the caller's
  // ModelLoadError, before a Store is ever made.
  //
  // SQLite's quick check of the whole file (check_database(), O(size of the
  // database), seconds for a large one read from disk) runs before the
  // constructor returns with StoreOptions::check on_open. With later it runs then
  // only when the format must be upgraded (before the upgrade writes), and
  // otherwise when the caller calls check_soundness(): until it has found
  // the database sound, every write of every collection waits, and once it
  // has found it damaged, every write throws StoreError naming the damage, so
  // that no write goes into a damaged file; reads go on meanwhile (SQLite
  // finds the damage of a page it reads).
  //
  // One Store at a time may have a directory open, in any process (the
  // embeddings a Store holds in memory would not follow another's writes):
  // it holds a StoreLock on the directory until it is destroyed, and the
  // refusal names the process that holds it.
  Store(const std::filesystem::path& dir,
        std::shared_ptr<const Embedder> embedder, const StoreOptions& options = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Returns the collection called `name`, creating it with `metadata` when
  // missing; the metadata of an existing collection is kept, whatever
  // `metadata` says. The first call for a name loads that collection's
  // windows into memory: O(W·d) reading every float window up to
  // StoreOptions::exact_scan_windows windows, above only the codes, O(W·d/8),
  // and the floats of records not packed yet (CodePacking); and the words
  // of its `words_now` most recent records (all by default), O(their size);
  // WordLoading puts in those of the others. Throws StoreError when the
  // database fails or is corrupt, or the collection's embeddings were made
  // by another model: the embedder's model_name() and dimension() are kept
  // with the collection
  // when it is created (and written into a collection made before they were
  // kept), and must match on every later open.
  Collection& get_or_create_collection(
      const std::string& name, const Metadata& metadata,
      std::size_t words_now = std::numeric_limits<std::size_t>::max());

  // Runs SQLite's quick check of the database (see the constructor) on a
  // connection of its own, then lets the writes through, or refuses them
  // from then on and throws StoreError naming the damage. Does nothing when
  // it has run already. When `stop` is requested before it ends, as when the
  // store is closing, returns and refuses the writes from then on, so that
  // none waits for ever. O(size of the database).
  void check_soundness(std::stop_token stop = {});

 private:
  const std::shared_ptr<const Embedder> embedder_;
  const StoreOptions options_;
  std::unique_ptr<StoreLock> lock_;  // released after database_ is closed
  const std::filesystem::path file_;
  std::unique_ptr<WriteGate> gate_;
  std::mutex check_mutex_;  // held through check_soundness()
  bool checked_ = false;    // guarded by check_mutex_
  std::unique_ptr<SqliteDatabase> database_;
  std::mutex database_mutex_;
  std::mutex collections_mutex_;  // taken before database_mutex_
  std::map<std::string, std::unique_ptr<Collection>, std::less<>> collections_;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_VECTOR_STORE_H_
