#include "backup/backup_routes.h"

#include "backup/backup_file.h"

namespace ostrivane {

using nlohmann::ordered_json;

namespace {

ordered_json file_json(const BackupFile& file) {
  ordered_json out;
  out["file"] = file.path.string();
  out["written_at"] = file.written_at;
  out["size"] = file.size;
  return out;
}

}  // namespace

ordered_json backup_status(const Backups& backups) {
  const BackupStatus status = backups.status();
  ordered_json state;
  state["folder"] = status.folder.string();
  state["scheduled"] = status.scheduled;
  state["interval"] = status.interval.count();
  state["last"] = status.last ? file_json(*status.last) : ordered_json();
  state["next_due"] = status.next_due ? ordered_json(*status.next_due) : ordered_json();
  if (status.failure) {
    state["failure"] = {{"at", status.failed_at.value_or(0)}, {"message", *status.failure}};
  } else {
    state["failure"] = nullptr;
  }
  ordered_json answer;
  answer["backups"] = std::move(state);
  return answer;
}

ordered_json write_backup_now(Backups& backups) {
  ordered_json answer;
  try {
    const BackupFile file = backups.write_now();
    answer["status"] = "written";
    answer.update(file_json(file));
  } catch (const BackupFailed& failure) {
    answer["status"] = "error";
    answer["message"] = failure.what();
  }
  return answer;
}

ordered_json restore_tombstones(const std::vector<ChatDeletion>& deletions, MemoryDB& db) {
  const std::size_t deleted = db.restore_deletions(deletions);
  ordered_json answer;
  answer["status"] = "restored";
  answer["tombstones"] = deletions.size();
  answer["deleted"] = deleted;
  return answer;
}

}  // namespace ostrivane
