#include "backup/backups.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/chat_json.h"
#include "backup/backup_file.h"
#include "backup/backup_rotation.h"
#include "routes/chat_routes.h"

namespace ostrivane {
namespace {

// The thread yields the cores to the requests: searches and ingests go first.
constexpr int BACKUP_NICENESS = 10;
// Bytes of lines gathered before they go to the compressor.
constexpr std::size_t WRITE_PIECE = 1 << 16;
constexpr char LOCK_FILE[] = ".lock";

// The backup was abandoned because the service is stopping.
struct Stopped {};

// Keeps other processes from writing the backups of the folder meanwhile: an flock on its lock
// file, released when destroyed.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / LOCK_FILE;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw BackupFailed("cannot open " + file.string() + ": " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      throw BackupFailed("another program is writing backups in " + folder.string());
    }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

std::string deletion_line(const ChatDeletion& deletion) {
  nlohmann::ordered_json line;
  line["tombstone"] = deletion.digest;
  line["deleted_at"] = deletion.deleted_at;
  return line.dump() + "\n";
}

void make_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  std::filesystem::create_directories(folder, error);
  if (error) throw BackupFailed("cannot create " + folder.string() + ": " + error.message());
  // The backups hold every conversation: this user's alone.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
}

std::string home_directory(const Environment& environment) {
  const std::optional<std::string> home = environment.variable("HOME");
  std::string path = home ? *home : environment.account_home();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::filesystem::path default_backup_folder(const Environment& environment) {
  const std::optional<std::string> workspace = environment.variable("REPL_ID");
  if (workspace && !workspace->empty()) return environment.working_directory() / "ostrivane-backups";
  const std::optional<std::string> data_home = environment.variable("XDG_DATA_HOME");
  if (data_home && data_home->starts_with('/')) {
    return std::filesystem::path(*data_home) / "ostrivane" / "backups";
  }
  return std::filesystem::path(home_directory(environment)) / ".local" / "share" / "ostrivane" /
         "backups";
}

Backups::Backups(MemoryDB& db, BackupSettings settings, Console& console,
                 const Environment& environment)
    : db_(db), settings_(std::move(settings)), console_(console), environment_(environment) {
  status_.folder = settings_.folder;
  status_.scheduled = settings_.scheduled;
  status_.interval = settings_.interval;
  const std::vector<BackupFile> files = kept_files();
  if (!files.empty()) status_.last = files.back();
}

Backups::~Backups() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Backups::start() {
  const double now = environment_.now();
  {
    std::lock_guard lock(mutex_);
    const double soonest =
        now + static_cast<double>(std::min(STARTUP_DELAY, settings_.interval).count());
    due_ = status_.last
               ? std::max(status_.last->written_at + static_cast<double>(settings_.interval.count()),
                          soonest)
               : soonest;
    if (settings_.scheduled) status_.next_due = due_;
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

BackupFile Backups::write_now() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++requested_;
  wake_.notify_all();
  wake_.wait(lock, [&] { return served_ >= ticket; });
  if (request_failure_) throw BackupFailed(*request_failure_);
  return *request_file_;
}

void Backups::forget(const ChatResult& chat, double deleted_at) {
  Forgotten forgotten;
  if (!chat.url.empty()) {
    forgotten.url_member = "\"url\":" + nlohmann::json(chat.url).dump();
    forgotten.deletion = ChatDeletion{url_digest(chat.url), deleted_at};
  } else {
    forgotten.export_line = export_line_json(chat).dump();
  }
  std::lock_guard lock(mutex_);
  forgotten_.push_back(std::move(forgotten));
  wake_.notify_all();
}

BackupStatus Backups::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void Backups::run(std::stop_token stop) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BACKUP_NICENESS);
  try {
    make_folder(settings_.folder);
    FolderLock lock(settings_.folder);
    for (const auto& entry : std::filesystem::directory_iterator(settings_.folder)) {
      if (is_partial_file_name(entry.path().filename().string())) {
        std::filesystem::remove(entry.path());
      }
    }
  } catch (const std::exception& failure) {
    failed(failure.what());
  }
  std::vector<Forgotten> retry;
  try {
    retry = deleted_since(stop);
    if (!retry.empty()) rewrite(retry, stop);
    retry.clear();
  } catch (const Stopped&) {
    return;
  } catch (const std::exception& failure) {
    failed(failure.what());
  }
  while (!stop.stop_requested()) {
    std::vector<Forgotten> forgotten;
    bool scheduled_due = false;
    std::uint64_t ticket = 0;
    {
      std::unique_lock lock(mutex_);
      const auto due = [&] { return settings_.scheduled && environment_.now() >= due_; };
      const auto ready = [&] { return requested_ > served_ || !forgotten_.empty() || due(); };
      while (!stop.stop_requested() && !ready()) {
        if (settings_.scheduled) {
          const auto wait = std::chrono::duration<double>(due_ - environment_.now());
          wake_.wait_until(lock, stop,
                           std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                           ready);
        } else {
          wake_.wait(lock, stop, ready);
        }
      }
      if (stop.stop_requested()) break;
      forgotten = std::move(forgotten_);
      forgotten_.clear();
      scheduled_due = due();
      ticket = requested_;
    }
    try {
      if (scheduled_due || ticket > served_) {
        // A retry waits for a backup, so that a disk that stays full is not rewritten in a loop.
        std::move(retry.begin(), retry.end(), std::back_inserter(forgotten));
        retry.clear();
      }
      if (!forgotten.empty()) {
        try {
          rewrite(forgotten, stop);
        } catch (const BackupFailed& failure) {
          failed(failure.what());
          retry = std::move(forgotten);
        } catch (const std::filesystem::filesystem_error& failure) {
          failed(failure.what());
          retry = std::move(forgotten);
        }
      }
      if (!scheduled_due && ticket <= served_) continue;
      std::optional<BackupFile> file;
      std::optional<std::string> failure;
      try {
        file = write_backup(stop);
        succeeded(*file);
      } catch (const Stopped&) {
        throw;
      } catch (const std::exception& error) {
        failure = error.what();
        failed(*failure);
      }
      const double now = environment_.now();
      std::lock_guard lock(mutex_);
      served_ = ticket;
      request_file_ = file;
      request_failure_ = failure;
      due_ = now + static_cast<double>(
                       (file ? settings_.interval : std::min(settings_.interval, RETRY_DELAY)).count());
      if (settings_.scheduled) status_.next_due = due_;
      wake_.notify_all();
    } catch (const Stopped&) {
      break;
    }
  }
  std::lock_guard lock(mutex_);
  served_ = requested_;
  request_failure_ = "the service is stopping";
  wake_.notify_all();
}

BackupFile Backups::write_backup(std::stop_token stop) {
  make_folder(settings_.folder);
  FolderLock lock(settings_.folder);
  const auto now = static_cast<std::int64_t>(std::floor(environment_.now()));
  const std::string name = backup_file_name(now);
  BackupWriter out(settings_.folder, name);
  const auto next_page = export_chats(db_);
  std::string piece;
  for (bool more = true; more;) {
    if (stop.stop_requested()) throw Stopped{};
    piece.clear();
    more = next_page(piece);
    out.write(piece);
  }
  std::optional<std::string> after;
  for (;;) {
    if (stop.stop_requested()) throw Stopped{};
    const std::vector<ChatDeletion> page = db_.list_deletions(after, DELETION_PAGE);
    piece.clear();
    for (const ChatDeletion& deletion : page) piece += deletion_line(deletion);
    out.write(piece);
    if (static_cast<std::int64_t>(page.size()) < DELETION_PAGE) break;
    after = page.back().digest;
  }
  BackupFile file{settings_.folder / name, static_cast<double>(now), out.commit()};
  rotate();
  return file;
}

void Backups::rewrite(const std::vector<Forgotten>& forgotten, std::stop_token stop) {
  FolderLock lock(settings_.folder);
  const auto dropped = [&](std::string_view line) {
    return std::any_of(forgotten.begin(), forgotten.end(), [&](const Forgotten& chat) {
      return chat.url_member ? line.find(*chat.url_member) != std::string_view::npos
                             : line == chat.export_line;
    });
  };
  std::string added;
  for (const Forgotten& chat : forgotten) {
    if (chat.deletion) added += deletion_line(*chat.deletion);
  }
  const std::vector<BackupFile> files = kept_files();
  for (const BackupFile& file : files) {
    BackupWriter out(settings_.folder, file.path.filename().string());
    std::string piece;
    read_backup_lines(file.path, [&](std::string_view line) {
      if (stop.stop_requested()) throw Stopped{};
      // A deletion line names no URL, only its digest: it is never dropped.
      if (!line.starts_with("{\"tombstone\"") && dropped(line)) return;
      piece.append(line).push_back('\n');
      if (piece.size() >= WRITE_PIECE) {
        out.write(piece);
        piece.clear();
      }
    });
    piece += added;
    out.write(piece);
    out.commit();
  }
  console_.line("Backups rewritten without " + std::to_string(forgotten.size()) +
                " deleted conversation(s): " + std::to_string(files.size()) + " file(s)");
  const std::vector<BackupFile> now_kept = kept_files();
  std::lock_guard status_lock(mutex_);
  status_.last = now_kept.empty() ? std::nullopt : std::optional<BackupFile>(now_kept.back());
}

std::vector<Backups::Forgotten> Backups::deleted_since(std::stop_token stop) {
  std::vector<Forgotten> forgotten;
  std::set<std::string> seen;
  for (const BackupFile& file : kept_files()) {
    read_backup_lines(file.path, [&](std::string_view line) {
      if (stop.stop_requested()) throw Stopped{};
      if (line.starts_with("{\"tombstone\"")) return;
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object()) return;
      const auto url = record.find("url");
      const auto timestamp = record.find("timestamp");
      if (url == record.end() || !url->is_string() || timestamp == record.end() ||
          !timestamp->is_number()) {
        return;
      }
      const std::string& text = url->get_ref<const std::string&>();
      if (seen.contains(text)) return;
      const std::optional<double> deleted = db_.deleted_at(text);
      if (!deleted || timestamp->get<double>() > *deleted) return;
      seen.insert(text);
      forgotten.push_back({"\"url\":" + nlohmann::json(text).dump(), "",
                           ChatDeletion{url_digest(text), *deleted}});
    });
  }
  return forgotten;
}

void Backups::rotate() {
  const std::vector<BackupFile> files = kept_files();
  std::vector<std::int64_t> times;
  for (const BackupFile& file : files) times.push_back(static_cast<std::int64_t>(file.written_at));
  const std::vector<std::size_t> keep = backups_to_keep(times);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (std::binary_search(keep.begin(), keep.end(), i)) continue;
    std::error_code ignored;
    std::filesystem::remove(files[i].path, ignored);
  }
}

void Backups::succeeded(const BackupFile& file) {
  console_.line("Backup written: " + file.path.string() + " (" + std::to_string(file.size) +
                " bytes)");
  std::lock_guard lock(mutex_);
  status_.last = file;
  status_.failed_at.reset();
  status_.failure.reset();
}

void Backups::failed(const std::string& message) {
  console_.line("Backup failed: " + message + "; the backups already written are left whole");
  std::lock_guard lock(mutex_);
  status_.failed_at = environment_.now();
  status_.failure = message;
}

std::vector<BackupFile> Backups::kept_files() const {
  std::vector<BackupFile> files;
  std::error_code error;
  for (std::filesystem::directory_iterator entries(settings_.folder, error), end;
       !error && entries != end; entries.increment(error)) {
    const std::optional<std::int64_t> time = backup_file_time(entries->path().filename().string());
    std::error_code size_error;
    const std::uint64_t size = entries->file_size(size_error);
    if (time && !size_error) files.push_back({entries->path(), static_cast<double>(*time), size});
  }
  std::sort(files.begin(), files.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.written_at < b.written_at; });
  return files;
}

}  // namespace ostrivane
