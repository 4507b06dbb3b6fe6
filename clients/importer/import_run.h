// One run of the importer: read every file named, send each conversation to the service two at a
// time, and report what became of each.
#ifndef OSTRIVANE_IMPORTER_IMPORT_RUN_H_
#define OSTRIVANE_IMPORTER_IMPORT_RUN_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/settings.h"

namespace ostrivane::importer {

struct ImportOptions {
  std::vector<std::string> paths;
  // List what would be sent on `out` instead of sending it; the service is not contacted.
  bool dry_run = false;
  std::uint16_t port = DEFAULT_PORT;
};

// Runs the import. Progress goes to `err` (a bar when `terminal`), the closing counts (imported,
// updated, merged, unchanged, kept, forgotten, skipped) and one line per skip with its file, position and
// reason to `out`; before them, when the files held deletion lines (a backup of the service's),
// "restored N deletions, deleting M stored conversations". Deletions go to POST /tombstones in
// batches as they are read. A file or record that cannot be read is reported and the rest goes on. Returns
// the exit status: 0 when everything was sent and stored, merged, found unchanged, kept or forgotten (the
// user deleted it), 1 when something was skipped, 2 when the service is not running. Holds a bounded number of conversations in memory at any time.
int run_import(const ImportOptions& options, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_IMPORT_RUN_H_
