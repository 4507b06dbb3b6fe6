#include "vectorstore/tables/sqlite_database.h"

#include <sqlite3.h>

#include <string>

#include "vectorstore/record.h"

namespace ostrivane::vectorstore {
namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view doing) {
  throw StoreError(std::string(doing) + ": " + sqlite3_errmsg(db));
}

void check(sqlite3* db, int rc, std::string_view doing) {
  if (rc != SQLITE_OK) fail(db, doing);
}

}  // namespace

Statement::~Statement() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

void Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(statement_, index, value), "binding a value");
}

void Statement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(statement_, index, value), "binding a value");
}

void Statement::bind(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL, and an empty view may have one.
  check(db_,
        sqlite3_bind_text64(statement_, index, text.data() ? text.data() : "", text.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8),
        "binding a text");
}

void Statement::bind(int index, std::span<const std::byte> blob) {
  check(db_,
        sqlite3_bind_blob64(statement_, index, blob.data(), blob.size_bytes(),
                            SQLITE_TRANSIENT),
        "binding a blob");
}

bool Statement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      sqlite3_reset(statement_);
      return false;
    default:
      // Resetting ends the failed run (releasing what it holds) and keeps
      // its message for fail().
      sqlite3_reset(statement_);
      fail(db_, sqlite3_sql(statement_));
  }
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(statement_, column);
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

std::span<const std::byte> Statement::column_blob(int column) const {
  const auto* blob = static_cast<const std::byte*>(sqlite3_column_blob(statement_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  return {blob, blob == nullptr ? 0 : size};
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file) {
  // The caller serialises all use of the connection, so SQLite's own mutexes
  // would only cost time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db_ == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw StoreError("opening " + file.string() + ": " + message);
  }
  try {
    // SQLite falls back to reading a file it may not write; such a store
    // would start and then refuse every write.
    if (sqlite3_db_readonly(db_, "main") == 1) {
      throw StoreError("opening " + file.string() +
                       ": the database cannot be written by this user (read-only file or folder)");
    }
    // Another process holding the write lock is waited for, not failed on.
    check(db_, sqlite3_busy_timeout(db_, 10000), "setting the busy timeout");
    // Setting the journal mode reads the file header: this is where a file
    // that is not a database is found out.
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA synchronous = FULL");
    execute("PRAGMA secure_delete = ON");
    auto mode = statement("PRAGMA journal_mode");
    if (!mode.step() || mode.column_text(0) != "wal") {
      throw StoreError("opening " + file.string() + ": cannot use a write-ahead log");
    }
  } catch (...) {
    for (auto& [sql, prepared] : statements_) sqlite3_finalize(prepared);
    sqlite3_close(db_);
    throw;
  }
}

SqliteDatabase::~SqliteDatabase() {
  for (auto& [sql, prepared] : statements_) sqlite3_finalize(prepared);
  sqlite3_close(db_);
}

bool check_database(const std::filesystem::path& file, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  sqlite3* db = nullptr;
  std::string problems;
  std::string failure;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Asked often enough that a stop is seen within milliseconds.
    sqlite3_progress_handler(
        db, 10000,
        [](void* token) { return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0; },
        &stop);
  }
  if (!db || sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
      sqlite3_exec(
          db, "PRAGMA quick_check(3)",
          [](void* out, int, char** values, char**) {
            const std::string line = values[0] ? values[0] : "";
            auto& found = *static_cast<std::string*>(out);
            if (line != "ok") found += (found.empty() ? "" : "; ") + line;
            return 0;
          },
          &problems, nullptr) != SQLITE_OK) {
    failure = db ? sqlite3_errmsg(db) : "out of memory";
  }
  const bool stopped = db && sqlite3_errcode(db) == SQLITE_INTERRUPT;
  sqlite3_close(db);
  if (stopped) return false;
  if (!failure.empty() && problems.empty()) problems = failure;
  if (!problems.empty()) {
    throw StoreError(file.string() + ": the database is damaged (" + problems + ")");
  }
  return true;
}

void SqliteDatabase::execute(const char* sql) {
  check(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql);
}

Statement SqliteDatabase::statement(const char* sql) {
  auto [it, inserted] = statements_.try_emplace(sql, nullptr);
  if (inserted) {
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &it->second, nullptr);
    if (rc != SQLITE_OK) {
      statements_.erase(it);
      fail(db_, sql);
    }
  }
  return Statement(db_, it->second);
}

void SqliteDatabase::checkpoint_and_truncate_log() {
  // SQLITE_BUSY comes back when the log could not be emptied entirely.
  check(db_, sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
        "checkpointing the write-ahead log");
}

Transaction::Transaction(SqliteDatabase& database) : database_(database) {
  // IMMEDIATE takes the write lock now, so the transaction cannot fail later
  // for want of it.
  database_.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    database_.execute("ROLLBACK");
  } catch (const StoreError&) {
    // SQLite rolls back by itself after the errors that end a transaction;
    // nothing is left to undo then.
  }
}

void Transaction::commit() {
  database_.execute("COMMIT");
  open_ = false;
}

}  // namespace ostrivane::vectorstore
