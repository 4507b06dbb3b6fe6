// A thin owner of one SQLite connection and its prepared statements.
// Every failure is thrown as StoreError with SQLite's message.
//
// Not thread-safe: the caller serialises every use of one SqliteDatabase and
// of the statements taken from it.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_SQLITE_DATABASE_H_
#define OSTRIVANE_VECTORSTORE_TABLES_SQLITE_DATABASE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrivane::vectorstore {

// A prepared statement in use. Taking one from SqliteDatabase::statement()
// gives it fresh (no bindings, not stepped); destroying it resets it for the
// next use. Parameter and column indexes are those of SQLite: parameters
// count from 1, columns from 0. Valid while its database lives.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index`. Text and blob bytes are copied.
  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view text);
  void bind(int index, std::span<const std::byte> blob);

  // Runs the statement to its next row. Returns true when a row is ready to
  // be read by the column accessors, false when the statement is done, after
  // which a next step() runs it again from the start with the same bindings.
  // Throws StoreError.
  bool step();

  // Accessors of the current row. column_blob's bytes stay valid until the
  // next step() or the statement's destruction.
  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::span<const std::byte> column_blob(int column) const;

 private:
  friend class SqliteDatabase;
  Statement(sqlite3* db, sqlite3_stmt* statement)
      : db_(db), statement_(statement) {}

  sqlite3* db_;
  sqlite3_stmt* statement_;
};

// Throws StoreError, naming `file` and SQLite's first findings, unless
// PRAGMA quick_check finds the database there sound (its write-ahead log
// included); also when it cannot be opened. Returns true once it has found it
// sound, false, having found nothing, when `stop` was requested before it
// ended. Runs on a read-only connection of its own, so that it holds up no
// other connection's reads or writes, and sees the database as it was when it
// began. Reads the whole file: O(size of the file).
bool check_database(const std::filesystem::path& file, std::stop_token stop = {});

class SqliteDatabase {
 public:
  // Opens, creating when missing, the database file at `file`, in WAL mode
  // with synchronous=FULL, so that a committed transaction survives a crash
  // of the process or the machine, and with secure_delete on, so that what a
  // delete or an update removes is overwritten with zeros rather than left in
  // free space. Throws StoreError when the file cannot be opened, this user
  // cannot write it, or it is not a database. Reads only its header; see
  // check_database() for the rest of the file.
  explicit SqliteDatabase(const std::filesystem::path& file);
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase();

  // Runs SQL text without parameters or results (one or more statements).
  void execute(const char* sql);

  // Returns the statement for `sql`, prepared on first use and kept for the
  // life of the database. `sql` must be a string literal (it is the key of
  // the cache) holding one statement. At most one Statement per SQL text may
  // be alive at a time.
  Statement statement(const char* sql);

  // Copies every committed page of the write-ahead log into the database file
  // and truncates the log to zero bytes, so that neither file keeps page
  // images older than the last commit. Throws StoreError when SQLite fails or
  // another connection's reader keeps the log from being emptied.
  // O(pages in the log).
  void checkpoint_and_truncate_log();

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// A write transaction: BEGIN IMMEDIATE on construction, ROLLBACK on
// destruction unless commit() succeeded. Throws StoreError.
class Transaction {
 public:
  explicit Transaction(SqliteDatabase& database);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  SqliteDatabase& database_;
  bool open_ = true;
};

// Runs write() as one transaction while holding `database_mutex` (the lock
// that guards every use of `database`), committed when it returns and rolled
// back when it throws.
template <typename Write>
void commit_write(SqliteDatabase& database, std::mutex& database_mutex, Write write) {
  std::lock_guard database_lock(database_mutex);
  Transaction transaction(database);
  write();
  transaction.commit();
}

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_SQLITE_DATABASE_H_
