#include "importer/import_run.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "importer/export_record.h"
#include "importer/export_stream.h"
#include "importer/gemini_conversations.h"
#include "importer/ingest_client.h"
#include "importer/progress.h"
#include "service_client/backup_calls.h"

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

// Deletions sent to the service in one request.
constexpr std::size_t DELETIONS_PER_REQUEST = 1000;

// The deletion lines of a backup, sent in batches through POST /tombstones, with what came of
// them. Used by the reading thread alone.
class DeletionSender {
 public:
  DeletionSender(std::uint16_t port, bool dry_run) : service_(port), dry_run_(dry_run) {}

  // Takes one deletion read at `where`; sends a full batch. A batch the service refuses or
  // cannot take is reported as skipped, each of its deletions by the place it was read.
  void take(ChatDeletion deletion, std::string where, Ledger& ledger) {
    pending_.push_back(std::move(deletion));
    places_.push_back(std::move(where));
    if (pending_.size() >= DELETIONS_PER_REQUEST) send(ledger);
  }

  // Sends what is left.
  void send(Ledger& ledger) {
    if (pending_.empty()) return;
    if (dry_run_) {
      restored_ += pending_.size();
    } else {
      try {
        deleted_ += client::restore_deletions(service_, pending_);
        restored_ += pending_.size();
      } catch (const std::runtime_error& failure) {
        for (const std::string& where : places_) {
          ledger.skip(where, std::string("deletion not restored: ") + failure.what());
        }
      }
    }
    pending_.clear();
    places_.clear();
  }

  // The line that tells of the deletions, or none when there were none.
  void report(std::ostream& out) const {
    if (restored_ == 0) return;
    if (dry_run_) {
      out << "would restore " << restored_ << " deletions\n";
    } else {
      out << "restored " << restored_ << " deletions, deleting " << deleted_
          << " stored conversations\n";
    }
  }

 private:
  client::ServiceClient service_;
  bool dry_run_;
  std::vector<ChatDeletion> pending_;
  std::vector<std::string> places_;
  std::size_t restored_ = 0;
  std::size_t deleted_ = 0;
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
  DeletionSender deletions(options.port, options.dry_run);
  Progress progress(err, terminal);
  const PlatformTable& platforms = PlatformTable::builtin();
  std::size_t listed = 0;
  bool sending = true;
  // Sends one conversation (or lists it); returns false once sending has stopped.
  const auto send = [&](ChatLog conversation, std::string where) {
    if (options.dry_run) {
      list(out, conversation);
      ++listed;
      return true;
    }
    sending = ledger.push({std::move(conversation), std::move(where)});
    return sending;
  };
  for (const std::string& path : options.paths) {
    if (!sending) break;
    try {
      ExportFile file(path);
      for (std::size_t part = 0; part < file.part_names().size() && sending; ++part) {
        const std::string& name = file.part_names()[part];
        std::uint64_t records = 0;
        GeminiConversations gemini;
        // Records of no known shape (position and reason), held back until the part shows
        // itself an export or ends.
        std::vector<Skip> unknown;
        bool known = false;
        const auto recognised = [&] {
          if (known) return;
          known = true;
          for (const Skip& skip : unknown) ledger.skip(name + " " + skip.where, skip.reason);
          unknown.clear();
        };
        try {
          const std::unique_ptr<ByteSource> source = file.open(part);
          progress.start(name, source->size());
          ExportStream stream(*source);
          while (std::optional<ExportItem> item = stream.next()) {
            ++records;
            progress.update(stream.offset(), records);
            std::string where = name + " " + item->position;
            if (item->problem) {
              ledger.skip(where, *item->problem);
              continue;
            }
            try {
              ExportRecord record = read_export_record(item->text, platforms);
              recognised();
              if (GeminiActivity* activity = std::get_if<GeminiActivity>(&record)) {
                gemini.add(std::move(*activity));
              } else if (ChatDeletion* deletion = std::get_if<ChatDeletion>(&record)) {
                deletions.take(std::move(*deletion), where, ledger);
              } else if (!send(std::get<ChatLog>(std::move(record)), std::move(where))) {
                break;
              }
            } catch (const UnknownRecord& error) {
              if (known) ledger.skip(where, error.what());
              else unknown.push_back({item->position, error.what()});
            } catch (const MalformedConversation& error) {
              recognised();
              ledger.skip(where, error.what());
            }
          }
          progress.finish(records);
        } catch (const ExportError& error) {
          progress.finish(records);
          ledger.skip(name, error.what());
        }
        // What a Takeout cut short held is sent as well, as the conversations before a cut are.
        for (ChatLog& conversation : gemini.take_conversations()) {
          std::string where = name + " conversation at " + conversation.url.value_or("");
          if (!sending || !send(std::move(conversation), std::move(where))) break;
        }
        if (!unknown.empty()) {
          ledger.skip(name, "not an export the importer reads (ChatGPT, Claude or Grok conversations, Gemini Apps "
                            "activity of a Google Takeout, JSON Lines records or a backup of the service's); "
                            "its first record, " +
                                unknown.front().where + ": " + unknown.front().reason);
        }
      }
    } catch (const ExportError& error) {
      ledger.skip(path, error.what());
    }
  }
  deletions.send(ledger);
  ledger.close();
  for (std::thread& sender : senders) sender.join();
  deletions.report(out);
  return ledger.report(out, options.dry_run, listed);
}

}  // namespace ostrivane::importer
