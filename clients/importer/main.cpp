// ostrivane-import [--port N] FILE...: brings conversations from platform data exports into the
// running Ostrivane service.
#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "importer/import_run.h"

namespace {

constexpr std::string_view USAGE =
    "usage: ostrivane-import [--dry-run] [--port N] FILE...\n"
    "Imports conversations into the Ostrivane service running on this machine.\n"
    "FILE is a ChatGPT or Claude data export (the .zip or its conversations.json), a Google Takeout\n"
    "of Gemini Apps activity (the .zip or its MyActivity.json, in JSON), a Grok data export (the\n"
    ".zip or its prod-grok-backend.json), a JSON Lines file of {\"platform\", \"title\", \"url\",\n"
    "\"content\", \"timestamp\"} records, or a backup of the service's (.jsonl.gz), whose deletions\n"
    "are restored too.\n"
    "  --dry-run  list what would be sent, without sending\n"
    "  --port N   the service's port on 127.0.0.1 (OSTRIVANE_PORT), 8000 by default\n";

constexpr int USAGE_ERROR = 2;

}  // namespace

int main(int argc, char** argv) {
  ostrivane::importer::ImportOptions options;
  try {
    const ostrivane::CommandLine command_line(std::vector<std::string_view>(argv + 1, argv + argc),
                                              {ostrivane::PORT_SETTING}, {"--dry-run", "--help", "-h"});
    if (command_line.has("--help") || command_line.has("-h")) {
      std::cout << USAGE;
      return 0;
    }
    options.dry_run = command_line.has("--dry-run");
    options.port = ostrivane::read_port(command_line);
    options.paths = command_line.operands();
  } catch (const ostrivane::UsageError& error) {
    std::cerr << error.what() << '\n' << USAGE;
    return USAGE_ERROR;
  }
  if (options.paths.empty()) {
    std::cerr << USAGE;
    return USAGE_ERROR;
  }
  return ostrivane::importer::run_import(options, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
