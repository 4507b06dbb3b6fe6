// The routes of the backups and of the deletions they carry: GET /status, POST /backups and
// POST /tombstones. Like the routes by id, they are for this machine's own programs and page.
// They know nothing of HTTP: each takes the decoded input and returns the JSON answer, its
// members in a fixed order.
#ifndef OSTRIVANE_BACKUP_BACKUP_ROUTES_H_
#define OSTRIVANE_BACKUP_BACKUP_ROUTES_H_

#include <vector>

#include <nlohmann/json.hpp>

#include "api/conversation.h"
#include "backup/backups.h"
#include "db.h"

namespace ostrivane {

// GET /status: {"backups": {"folder", "scheduled", "interval" (seconds), "last": {"file",
// "written_at", "size"} or null, "next_due" (seconds since the Unix epoch, null when
// unscheduled), "failure": {"at", "message"} or null}}.
nlohmann::ordered_json backup_status(const Backups& backups);

// POST /backups: writes a backup now and waits for it; answers {"status": "written", "file",
// "written_at", "size"}, or {"status": "error", "message"} when it failed (the earlier backups
// left whole).
nlohmann::ordered_json write_backup_now(Backups& backups);

// POST /tombstones: restores the deletions (MemoryDB::restore_deletions) and answers
// {"status": "restored", "tombstones": <how many>, "deleted": <conversations deleted>}. Throws
// what the store throws.
nlohmann::ordered_json restore_tombstones(const std::vector<ChatDeletion>& deletions, MemoryDB& db);

}  // namespace ostrivane

#endif  // OSTRIVANE_BACKUP_BACKUP_ROUTES_H_
