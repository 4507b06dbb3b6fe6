// The service's own backups: every stored conversation and every remembered deletion as JSON
// Lines (docs/api.md, "Backups"), compressed, written on a schedule and on request into a folder
// of the user's, rotated (backup_rotation.h), and rewritten without a conversation once it is
// deleted. One background thread does all the writing, at a low priority, reading the store a
// page at a time, so that searches and ingests go on meanwhile.
#ifndef OSTRIVANE_BACKUP_BACKUPS_H_
#define OSTRIVANE_BACKUP_BACKUPS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/conversation.h"
#include "base/console.h"
#include "base/environment.h"
#include "db.h"

namespace ostrivane {

// Where and how often the service backs up.
struct BackupSettings {
  std::filesystem::path folder;
  std::chrono::seconds interval{std::chrono::hours(24)};
  bool scheduled = true;  // false: backups only on request
};

// The default folder of the backups, as `environment` tells: "ostrivane-backups" in the working
// directory when REPL_ID is set and non-empty (where a hosted workspace keeps its store), else
// "$XDG_DATA_HOME/ostrivane/backups" when XDG_DATA_HOME is an absolute path, else
// "~/.local/share/ostrivane/backups", "~" being $HOME when set, else the account's home
// directory. Throws std::filesystem::filesystem_error when the working directory cannot be read.
std::filesystem::path default_backup_folder(const Environment& environment);

// A backup on disk.
struct BackupFile {
  std::filesystem::path path;
  double written_at = 0;  // seconds since the Unix epoch, as its name says
  std::uint64_t size = 0;  // bytes on disk
};

// What GET /status tells of the backups.
struct BackupStatus {
  std::filesystem::path folder;
  bool scheduled = true;
  std::chrono::seconds interval{0};
  std::optional<BackupFile> last;        // the newest backup in the folder
  std::optional<double> next_due;        // when the next scheduled one is due; none when unscheduled
  std::optional<double> failed_at;       // when the last failure happened, since the last success
  std::optional<std::string> failure;    // what it was ("No space left on device" and the file)
};

// The backups of one MemoryDB. Thread-safe. Writes nothing until start().
class Backups {
 public:
  // Backs up `db` into settings.folder (created, for this user only, when missing), printing a
  // line on `console` for each backup written or failed and each rewrite; reads the wall clock
  // through `environment`. All three must outlive this object.
  Backups(MemoryDB& db, BackupSettings settings, Console& console,
          const Environment& environment = Environment::system());
  // Stops the thread, abandoning a backup midway (its partial file removed).
  ~Backups();
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  // Starts the background thread: call once the service listens. Removes the partial files that a
  // writer killed midway left, and rewrites the kept backups that still hold a conversation
  // whose URL the store has since deleted (a service stopped before its rewrite), reading each. The first scheduled backup is due `interval` after the newest one
  // in the folder, but no sooner than STARTUP_DELAY (or `interval`, when shorter) from now.
  void start();

  // Writes a backup now, after whatever the thread is doing, and waits for it: returns the file
  // written. Throws BackupFailed (backup_file.h) when it failed: the backups there were are left
  // whole. Before start(), waits until the thread runs.
  BackupFile write_now();

  // Rewrites every kept backup, in the background and soon, without the conversation `chat`
  // (deleted at `deleted_at`): without every copy of its URL when it has one, with a deletion
  // line of the URL added, else without lines equal to its export line. Deletions arriving
  // together are rewritten in one pass. A rewrite that fails is tried again at the next backup
  // and reported by status(). Never throws but std::bad_alloc.
  void forget(const ChatResult& chat, double deleted_at);

  // The state of the backups now. O(1).
  BackupStatus status() const;

  // How long after start() the first backup waits at the soonest.
  static constexpr std::chrono::seconds STARTUP_DELAY{30};
  // How soon a failed backup or rewrite is tried again, at most.
  static constexpr std::chrono::seconds RETRY_DELAY{std::chrono::hours(1)};
  // Deletions read from the store per page of a backup.
  static constexpr std::int64_t DELETION_PAGE = 500;

 private:
  // A deleted conversation, as the rewrite of the backups finds its lines.
  struct Forgotten {
    std::optional<std::string> url_member;  // `"url":"<url>"` as export lines write it
    std::string export_line;                // the line itself, for a conversation without a URL
    std::optional<ChatDeletion> deletion;   // the line added in its place
  };

  void run(std::stop_token stop);
  BackupFile write_backup(std::stop_token stop);
  void rewrite(const std::vector<Forgotten>& forgotten, std::stop_token stop);
  std::vector<Forgotten> deleted_since(std::stop_token stop);
  void rotate();
  void succeeded(const BackupFile& file);
  void failed(const std::string& message);
  std::vector<BackupFile> kept_files() const;

  MemoryDB& db_;
  const BackupSettings settings_;
  Console& console_;
  const Environment& environment_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  BackupStatus status_;                 // guarded by mutex_
  std::vector<Forgotten> forgotten_;    // guarded by mutex_; waiting for a rewrite
  std::uint64_t requested_ = 0;         // guarded by mutex_; write_now() calls so far
  std::uint64_t served_ = 0;            // guarded by mutex_; of those, the ones done
  std::optional<std::string> request_failure_;  // guarded by mutex_; of the last one served
  std::optional<BackupFile> request_file_;      // guarded by mutex_; of the last one served
  double due_ = 0;                      // guarded by mutex_; next scheduled backup or retry
  std::jthread thread_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_BACKUP_BACKUPS_H_
