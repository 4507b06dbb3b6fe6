// ostrivane-import FILE...: brings conversations from platform data exports into the running
// Ostrivane service.
#include <unistd.h>

#include <iostream>
#include <string_view>

#include "importer/import_run.h"

namespace {

constexpr std::string_view USAGE =
    "usage: ostrivane-import [--dry-run] FILE...\n"
    "Imports conversations into the Ostrivane service running on 127.0.0.1:8000.\n"
    "FILE is a ChatGPT or Claude data export (the .zip or its conversations.json) or a JSON Lines\n"
    "file of {\"platform\", \"title\", \"url\", \"content\", \"timestamp\"} records.\n"
    "  --dry-run  list what would be sent, without sending\n";

}  // namespace

int main(int argc, char** argv) {
  ostrivane::importer::ImportOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--dry-run") {
      options.dry_run = true;
    } else if (argument == "--help" || argument == "-h") {
      std::cout << USAGE;
      return 0;
    } else if (argument.starts_with("-")) {
      std::cerr << "unknown option " << argument << '\n' << USAGE;
      return 2;
    } else {
      options.paths.emplace_back(argument);
    }
  }
  if (options.paths.empty()) {
    std::cerr << USAGE;
    return 2;
  }
  return ostrivane::importer::run_import(options, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
