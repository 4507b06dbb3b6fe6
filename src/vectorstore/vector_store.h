// A persistent store of text records, each indexed by the embeddings of its
// whole document, with nearest-neighbour search by cosine distance: exact up
// to StoreOptions::exact_scan_windows windows, by one-bit codes and exact
// re-ranking above (see Collection).
//
// A Store is one directory holding one SQLite database ("store.sqlite3" and,
// while open, its write-ahead log). It holds named collections; a collection
// holds records with a unique id, a document, ordered metadata and the
// document's windows: the embeddings, computed by the EmbeddingModel the
// store was given, of the document's opening (its first 254 word pieces) and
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
//
// Example:
//   auto model = std::make_shared<const ostrivane::EmbeddingModel>(model_dir);
//   ostrivane::vectorstore::Store store(dir, model);
//   auto& notes = store.get_or_create_collection("notes", {});
//   notes.add({{"n1", "the cat sat on the mat", {{"lang", std::string("en")}}}});
//   auto nearest = notes.query("where did the cat sit?", 5);

#ifndef OSTRIVANE_VECTORSTORE_VECTOR_STORE_H_
#define OSTRIVANE_VECTORSTORE_VECTOR_STORE_H_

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
class EmbeddingModel;
class DocumentEmbedder;
}

namespace ostrivane::vectorstore {

class SqliteDatabase;
class EmbeddingIndex;
struct RecordDistance;
class KeywordIndex;
class StoreLock;
class WriteGate;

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
// and for the others by load_words(), and kept in step the same way.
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

  // Returns the ids of at most `limit` records having a metadata pair with
  // this key and a value equal to `value`: the same type and, for text, the
  // same bytes; for numbers, equal doubles. Records come in the order they
  // were first added, each once even when it has the pair more than once.
  // Empty for limit <= 0. Uses an index on (key, value):
  // O(log N + limit) rows read. Throws StoreError on a database failure.
  std::vector<std::string> ids_where(const std::string& key,
                                     const MetadataValue& value,
                                     std::int64_t limit);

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

  // Removes the record with this id: its document, metadata and embedding,
  // and records `tombstone` when given (as add_tombstones() does), in one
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

  // Records the tombstones in one transaction, durable when the call
  // returns; a key that has one already keeps the later of the two times.
  // All or nothing: throws StoreError, recording none, when a time is NaN
  // or the database fails. O(log T + size of the key) per tombstone, T being
  // the tombstones of the collection.
  void add_tombstones(const std::vector<Tombstone>& tombstones);

  // The time of the tombstone of `key`, or nothing when it has none.
  // O(log T + size of the key). Throws StoreError on a database failure.
  std::optional<double> tombstone_time(std::string_view key);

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
  // how concurrent calls share the cores.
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

  // Indexes the words of every record not indexed yet (those stored before
  // the keyword index existed), in record order, one transaction per record;
  // other calls go on meanwhile, keyword queries answering from the records
  // indexed so far. Calls progress(done, total) after each record, total
  // being the number left when the call began. Returns when none is left or,
  // between records, when `stop` is requested; a later call (in this process
  // or another after a kill) goes on with the records left. Throws
  // StoreError on a database failure.
  void index_words(const std::function<void(std::size_t done, std::size_t total)>& progress,
                   std::stop_token stop);

  // Number of records whose words are not indexed yet. O(N).
  std::size_t unindexed_words() const;

  // Puts in memory the words of the records that the store left out when it
  // opened the collection (see Store::get_or_create_collection), the most
  // recent first, WORD_LOAD_BATCH records at a time; the other calls go on
  // between two batches, keyword queries answering from the records loaded
  // so far and those written since. Calls progress(done, total) after each
  // record, total being the number left when the call began. Returns when
  // none is left or, between batches, when `stop` is requested; a later call
  // goes on from there. Writes nothing. Throws StoreError on a database
  // failure or a malformed row (the rows before it stay loaded). O(size of
  // the words loaded), and O(log N) rows read per batch.
  void load_words(const std::function<void(std::size_t done, std::size_t total)>& progress,
                  std::stop_token stop);

  // Number of records whose words load_words() has yet to put in memory. O(N).
  std::size_t words_to_load() const;

  // Records that load_words() reads and puts in memory under one lock.
  static constexpr std::size_t WORD_LOAD_BATCH = 256;

  // Embeds again, as windows, every record written before documents were
  // embedded as windows (whose one embedding is that of its opening), in
  // record order, one transaction per record; other calls go on meanwhile,
  // queries answering from the embeddings already there. Calls
  // progress(done, total) after each record, total being the number left
  // when the call began. Returns when none is left or, between records, when
  // `stop` is requested; a later call (in this process or another after a
  // kill) goes on with the records left. A record updated meanwhile keeps
  // the windows of its new document. Throws StoreError on a database
  // failure.
  void migrate(const std::function<void(std::size_t done, std::size_t total)>& progress,
               std::stop_token stop);

  // Number of records written before documents were embedded as windows and
  // not yet embedded again by migrate(). O(N).
  std::size_t unmigrated() const;

  // Writes the codes of every record stored without them (before format 5,
  // store_format.h), in record order, one transaction per batch of records;
  // searches meanwhile use codes computed from the floats at open, the same.
  // Calls progress(done, total) after each record, total being the number
  // left when the call began. Returns when none is left or, between
  // batches, when `stop` is requested; a later call (in this process or
  // another after a kill) goes on with the records left. Throws StoreError
  // on a database failure.
  void pack_codes(const std::function<void(std::size_t done, std::size_t total)>& progress,
                  std::stop_token stop);

  // Number of records without codes in the database yet. O(N log N).
  std::size_t unpacked() const;

 private:
  friend class Store;

  Collection(SqliteDatabase& database, std::mutex& database_mutex, const WriteGate& gate,
             std::shared_ptr<const DocumentEmbedder> embedder, std::int64_t number,
             Metadata metadata, std::unique_ptr<EmbeddingIndex> index,
             std::unique_ptr<KeywordIndex> keywords, std::optional<std::int64_t> words_below);

  // Brings the stored record `number` up to what a record written now has
  // besides its windows: its words indexed. One transaction; does nothing
  // to a record gone or complete already.
  void complete_record(std::int64_t number);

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

  SqliteDatabase& database_;
  std::mutex& database_mutex_;  // guards every use of database_
  const WriteGate& gate_;       // passed by every write before it takes a lock
  const std::shared_ptr<const DocumentEmbedder> embedder_;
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
  // The records numbered below it have words that load_words() has yet to
  // put in memory; none once all are there. Guarded by rows_mutex_.
  std::optional<std::int64_t> words_below_;
};

// How a Store searches its collections.
struct StoreOptions {
  // The most windows a collection holds and still scans exactly in half
  // precision; above, it searches by one-bit codes (embedding_index.h).
  // 500,000 windows (about 20,000 long conversations, twice the 10,000
  // that must stay exact) take 384 MB as halves, and a search by the codes
  // costs about as much as the exact scan there on 15 cores, less on 2
  // (README, "Benchmarks").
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
  // store_format.h; migrate() then embeds the old records again). Shares
  // `model` to embed the documents and queries of every collection. Throws
  // StoreError when the directory or database cannot be opened or created,
  // when this user cannot write them, when the database is corrupt or fails
  // the quick check run here (below), when its format version is newer than
  // this program's, and when the store is open already; std::invalid_argument
  // when `model` is null. Failing to load the model is the caller's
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
        std::shared_ptr<const EmbeddingModel> model, const StoreOptions& options = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Returns the collection called `name`, creating it with `metadata` when
  // missing; the metadata of an existing collection is kept, whatever
  // `metadata` says. The first call for a name loads that collection's
  // windows into memory: O(W·d) reading every float window up to
  // StoreOptions::exact_scan_windows windows, above only the codes, O(W·d/8),
  // and the floats of records not packed yet (pack_codes()); and the words
  // of its `words_now` most recent records (all by default), O(their size);
  // Collection::load_words() puts in those of the others. Throws StoreError
  // when the database
  // fails or is corrupt, or the collection's embeddings were made by another
  // model: the model's name() and dimension() are kept with the collection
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

  // Returns once writes may go ahead (see the constructor), at once when
  // they may already; throws StoreError once they are refused. For a caller
  // that serialises its calls under a lock of its own, to wait before taking
  // it.
  void wait_until_writable() const;

 private:
  const std::shared_ptr<const EmbeddingModel> model_;
  const StoreOptions options_;
  const std::shared_ptr<const DocumentEmbedder> embedder_;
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
