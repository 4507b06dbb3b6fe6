#include "importer/import_run.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "importer/export_record.h"
#include "importer/export_stream.h"
#include "importer/ingest_client.h"
#include "importer/progress.h"

namespace ostrivane::importer {
namespace {

// The service embeds one conversation per request; two in flight keep it busy without
// crowding out the capture script and other clients.
constexpr int SENDERS = 2;
// Conversations parsed ahead of the senders: enough to keep them busy, few enough to bound memory.
constexpr std::size_t QUEUE_DEPTH = 4;

struct Job {
  ChatLog conversation;
  std::string where;
};

struct Skip {
  std::string where;
  std::string reason;
};

// The parsed conversations waiting for a sender, and the tally of what became of them.
class Ledger {
 public:
  // Blocks while the queue is full. Returns false once sending has stopped.
  bool push(Job job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < QUEUE_DEPTH || stopped_; });
    if (stopped_) return false;
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  // The next job, or nothing once the reader has closed the queue and it is empty.
  std::optional<Job> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_ || stopped_; });
    if (queue_.empty() || stopped_) return std::nullopt;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return job;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  void record(const std::string& where, const IngestResult& result) {
    std::lock_guard lock(mutex_);
    switch (result.outcome) {
      case Outcome::IMPORTED: ++imported_; break;
      case Outcome::UPDATED: ++updated_; break;
      case Outcome::MERGED: ++merged_; break;
      case Outcome::KEPT: ++kept_; break;
      case Outcome::UNCHANGED: ++unchanged_; break;
      case Outcome::FORGOTTEN: ++forgotten_; break;
      case Outcome::SKIPPED: skips_.push_back({where, result.reason}); break;
      case Outcome::LOST:
        skips_.push_back({where, "not sent: the service went away"});
        stop_locked(result.reason);
        break;
    }
  }

  void skip(const std::string& where, const std::string& reason) { record(where, {Outcome::SKIPPED, reason}); }

  // Writes the closing report; returns the exit status. Call after the senders have finished.
  int report(std::ostream& out, bool dry_run, std::size_t listed) const {
    if (lost_) out << "error: " << *lost_ << '\n';
    if (dry_run) {
      out << "would send " << listed << ", skipped " << skips_.size() << '\n';
    } else {
      out << "imported " << imported_ << ", updated " << updated_ << ", merged " << merged_
          << ", unchanged " << unchanged_
          << ", kept " << kept_ << ", forgotten " << forgotten_ << ", skipped " << skips_.size() << '\n';
    }
    for (const Skip& skip : skips_) out << "skipped: " << skip.where << ": " << skip.reason << '\n';
    if (lost_) return 2;
    return skips_.empty() ? 0 : 1;
  }

 private:
  // Stops all sending, after the service went away; `mutex_` held.
  void stop_locked(const std::string& why) {
    if (!stopped_) lost_ = why;
    stopped_ = true;
    for (const Job& job : queue_) skips_.push_back({job.where, "not sent: " + why});
    queue_.clear();
    ready_.notify_all();
    room_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Job> queue_;
  bool closed_ = false;
  bool stopped_ = false;
  std::optional<std::string> lost_;
  std::size_t imported_ = 0;
  std::size_t updated_ = 0;
  std::size_t merged_ = 0;
  std::size_t kept_ = 0;
  std::size_t unchanged_ = 0;
  std::size_t forgotten_ = 0;
  std::vector<Skip> skips_;
};

void send_all(Ledger& ledger, const ImportOptions& options) {
  IngestClient client(options.port);
  while (std::optional<Job> job = ledger.pop()) ledger.record(job->where, client.send(job->conversation));
}

std::string utc_time(double seconds) {
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

void list(std::ostream& out, const ChatLog& conversation) {
  out << "would send: " << conversation.platform << " \"" << conversation.title.value_or("") << "\" "
      << conversation.url.value_or("(no url)") << ' '
      << (conversation.timestamp ? utc_time(*conversation.timestamp) : std::string("(no time)")) << ' '
      << code_points(conversation.content) << " characters\n";
}

}  // namespace

int run_import(const ImportOptions& options, std::ostream& out, std::ostream& err, bool terminal) {
  if (!options.dry_run) {
    if (const std::optional<std::string> problem = IngestClient(options.port).problem()) {
      err << "error: " << *problem << '\n';
      return 2;
    }
  }
  Ledger ledger;
  std::vector<std::thread> senders;
  if (!options.dry_run) {
    for (int i = 0; i < SENDERS; ++i) senders.emplace_back(send_all, std::ref(ledger), std::cref(options));
  }
  Progress progress(err, terminal);
  const PlatformTable& platforms = PlatformTable::builtin();
  std::size_t listed = 0;
  bool sending = true;
  for (const std::string& path : options.paths) {
    if (!sending) break;
    try {
      ExportFile file(path);
      for (std::size_t part = 0; part < file.part_names().size() && sending; ++part) {
        const std::string& name = file.part_names()[part];
        std::uint64_t records = 0;
        try {
          const std::unique_ptr<ByteSource> source = file.open(part);
          progress.start(name, source->size());
          ExportStream stream(*source);
          while (std::optional<ExportItem> item = stream.next()) {
            ++records;
            progress.update(stream.offset(), records);
            const std::string where = name + " " + item->position;
            if (item->problem) {
              ledger.skip(where, *item->problem);
              continue;
            }
            try {
              ChatLog conversation = read_export_record(item->text, platforms);
              if (options.dry_run) {
                list(out, conversation);
                ++listed;
              } else if (!ledger.push({std::move(conversation), where})) {
                sending = false;
                break;
              }
            } catch (const MalformedConversation& error) {
              ledger.skip(where, error.what());
            }
          }
          progress.finish(records);
        } catch (const ExportError& error) {
          progress.finish(records);
          ledger.skip(name, error.what());
        }
      }
    } catch (const ExportError& error) {
      ledger.skip(path, error.what());
    }
  }
  ledger.close();
  for (std::thread& sender : senders) sender.join();
  return ledger.report(out, options.dry_run, listed);
}

}  // namespace ostrivane::importer
