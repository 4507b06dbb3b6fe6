// The calls of the service's backups: the state of the backups (GET /status), a backup now
// (POST /backups) and the restore of the deletions a backup carries (POST /tombstones). Each
// throws what ServiceClient's requests throw, and ServiceFailed(UNREADABLE) when the answer has
// not the form of its route (docs/api.md). Not thread-safe, as the client they take.
#ifndef OSTRIVANE_SERVICE_CLIENT_BACKUP_CALLS_H_
#define OSTRIVANE_SERVICE_CLIENT_BACKUP_CALLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/conversation.h"
#include "service_client/service_client.h"

namespace ostrivane::client {

// A backup file as the service names it.
struct BackupFileState {
  std::string file;
  double written_at = 0;
  std::uint64_t size = 0;
};

// GET /status's "backups".
struct BackupState {
  std::string folder;
  bool scheduled = true;
  std::int64_t interval = 0;  // seconds
  std::optional<BackupFileState> last;
  std::optional<double> next_due;
  std::optional<double> failed_at;
  std::optional<std::string> failure;
};

// GET /status.
BackupState backup_state(ServiceClient& service);

// POST /backups: the file written, or the service's reason when the backup failed (nothing
// written, the earlier backups whole).
struct BackupWritten {
  std::optional<BackupFileState> file;
  std::string failure;  // empty when written
};
BackupWritten write_backup(ServiceClient& service);

// POST /tombstones with `deletions` (at most MAX_TOMBSTONES_PER_REQUEST): the number of stored
// conversations the service deleted for them.
std::uint64_t restore_deletions(ServiceClient& service, const std::vector<ChatDeletion>& deletions);

}  // namespace ostrivane::client

#endif  // OSTRIVANE_SERVICE_CLIENT_BACKUP_CALLS_H_
