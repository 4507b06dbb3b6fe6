// ostrivane-cli COMMAND ...: searches, lists, reads and exports the conversations stored in the
// running Ostrivane service, and writes and reports its backups, from a terminal or a script.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "cli/tables.h"
#include "cli/terminal_text.h"
#include "importer/export_errors.h"
#include "importer/iso_time.h"
#include "service_client/backup_calls.h"
#include "service_client/chat_answers.h"
#include "service_client/service_client.h"

namespace {

using nlohmann::json;
using ostrivane::CommandLine;
using ostrivane::Setting;
using ostrivane::UsageError;
using ostrivane::client::ServiceClient;
using ostrivane::client::ServiceDown;
using ostrivane::client::ServiceFailed;
using ostrivane::client::ServiceRefused;

constexpr std::string_view USAGE =
    "usage: ostrivane-cli [--port N] COMMAND ...\n"
    "Reads the conversations stored in the Ostrivane service running on this machine.\n"
    "  search QUERY... [--limit N] [--platform P]... [--from DATE] [--until DATE] [--json]\n"
    "                  the best matches first (5 unless --limit), with the passage that matched\n"
    "  recent [--limit N] [--json]   the newest conversations (20 unless --limit)\n"
    "  show ID [--json]              one conversation, whole (ID as search and recent list it)\n"
    "  export [--output FILE]        every conversation as JSON Lines, to standard output or FILE\n"
    "  backup                        a backup now, into the service's backup folder\n"
    "  status [--json]               the backups: the last one, the next one due, a failure\n"
    "  --port N   the service's port on 127.0.0.1 (OSTRIVANE_PORT), 8000 by default\n"
    "  --json     print the service's answer, JSON, as it is\n"
    "  DATE is 2025-03-01 (from its start or until its end, UTC) or 2025-03-01T09:30:00Z;\n"
    "  N is 1 to 200.\n"
    "Exit status: 0 done, 1 not found or refused, 2 usage, 3 the service is not running.\n";

constexpr int FAILED = 1;
constexpr int USAGE_ERROR = 2;
constexpr int SERVICE_DOWN = 3;

constexpr Setting LIMIT{"--limit", ""};
constexpr Setting PLATFORM{"--platform", "", true};
constexpr Setting FROM{"--from", ""};
constexpr Setting UNTIL{"--until", ""};
constexpr Setting OUTPUT{"--output", ""};
constexpr std::int64_t MAX_LIMIT = 200;
constexpr std::size_t BARE_DATE_LENGTH = sizeof "YYYY-MM-DD" - 1;
// The last moment of a day that a bare --until date includes: timestamps carry fractions.
constexpr double DAY_END_SECONDS = 86400 - 0.001;

// What the command line asks for, once read.
struct Invocation {
  std::string command;
  std::vector<std::string> operands;  // after the command
  std::optional<std::int64_t> limit;
  std::vector<std::string> platforms;
  std::optional<double> from;
  std::optional<double> until;
  std::optional<std::string> output;
  bool json = false;
};

std::optional<std::string> single_value(const CommandLine& line, const Setting& setting) {
  const auto values = line.values(setting);
  if (values.empty()) return std::nullopt;
  return values.front().text;
}

std::int64_t read_limit(const std::string& text) {
  std::int64_t limit = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (error != std::errc() || end != text.data() + text.size() || limit < 1 || limit > MAX_LIMIT) {
    throw UsageError("--limit must be a whole number from 1 to 200, not \"" + text + "\"");
  }
  return limit;
}

double read_date(const std::string& text, const Setting& setting, bool until) {
  const bool bare = text.size() == BARE_DATE_LENGTH;
  try {
    const double seconds = ostrivane::importer::parse_iso_time(bare ? text + "T00:00:00Z" : text);
    return bare && until ? seconds + DAY_END_SECONDS : seconds;
  } catch (const ostrivane::importer::MalformedConversation&) {
    throw UsageError(std::string(setting.option) + " must be a date (2025-03-01) or a date and time " +
                     "(2025-03-01T09:30:00Z), not \"" + text + "\"");
  }
}

// Whether `id` has the form of a conversation id: a UUID in lower case.
bool looks_like_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Invocation read_invocation(const CommandLine& line) {
  if (line.operands().empty()) throw UsageError("a command is missing");
  Invocation call;
  call.command = line.operands().front();
  call.operands.assign(line.operands().begin() + 1, line.operands().end());
  call.json = line.has("--json");
  if (const auto limit = single_value(line, LIMIT)) call.limit = read_limit(*limit);
  for (const auto& platform : line.values(PLATFORM)) call.platforms.push_back(platform.text);
  if (const auto from = single_value(line, FROM)) call.from = read_date(*from, FROM, false);
  if (const auto until = single_value(line, UNTIL)) call.until = read_date(*until, UNTIL, true);
  call.output = single_value(line, OUTPUT);

  struct Allowed {
    std::string_view command;
    bool limit, filters, json, output;
    std::size_t min_operands, max_operands;
  };
  static constexpr Allowed COMMANDS[] = {
      {"search", true, true, true, false, 1, SIZE_MAX},
      {"recent", true, false, true, false, 0, 0},
      {"show", false, false, true, false, 1, 1},
      {"export", false, false, false, true, 0, 0},
      {"backup", false, false, false, false, 0, 0},
      {"status", false, false, true, false, 0, 0},
  };
  const Allowed* allowed = nullptr;
  for (const Allowed& entry : COMMANDS) {
    if (entry.command == call.command) allowed = &entry;
  }
  if (!allowed) throw UsageError("unknown command \"" + call.command + "\"");
  const auto refuse_if = [&](bool given, std::string_view what) {
    if (given) throw UsageError(std::string(what) + " does not apply to " + call.command);
  };
  refuse_if(!allowed->limit && call.limit, "--limit");
  refuse_if(!allowed->filters && !call.platforms.empty(), "--platform");
  refuse_if(!allowed->filters && call.from, "--from");
  refuse_if(!allowed->filters && call.until, "--until");
  refuse_if(!allowed->json && call.json, "--json");
  refuse_if(!allowed->output && call.output, "--output");
  if (call.operands.size() < allowed->min_operands) {
    throw UsageError(call.command + (call.command == "show" ? " needs an ID" : " needs a QUERY"));
  }
  if (call.operands.size() > allowed->max_operands) {
    throw UsageError("unexpected argument \"" + call.operands[allowed->max_operands] + "\"");
  }
  if (call.command == "show" && !looks_like_id(call.operands.front())) {
    throw UsageError("\"" + call.operands.front() +
                     "\" is not a conversation id; search and recent list them");
  }
  return call;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Prints the service's answer `body`: as it is, on one line, with --json, else as `table` reads
// it, parsed. FAILED when standard output cannot be written.
template <typename Table>
int print_answer(const std::string& body, bool as_json, Table table) {
  if (as_json) {
    print(body);
    if (body.empty() || body.back() != '\n') print("\n");
  } else {
    print(table(ostrivane::client::parse_answer(body)));
  }
  return std::fflush(stdout) == 0 ? 0 : FAILED;
}

// Says on standard error which platforms of --platform no stored conversation is from, and which
// ones are, when the service's answer tells.
void warn_of_unknown_platforms(const json& answer) {
  if (const auto report = ostrivane::client::read_unknown_platforms(answer)) {
    const std::string sentence = ostrivane::client::unknown_platforms_sentence(*report);
    std::cerr << "ostrivane-cli: " << ostrivane::cli::printable(sentence, true) << '\n';
  }
}

// `seconds` since the Unix epoch written by strftime's `format`, in local time or in UTC.
std::string formatted_time(double seconds, const char* format, bool local) {
  const auto instant = static_cast<std::time_t>(std::floor(seconds));
  std::tm parts{};
  if (local) {
    localtime_r(&instant, &parts);
  } else {
    gmtime_r(&instant, &parts);
  }
  char text[32];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// The local date of `seconds` since the Unix epoch, YYYY-MM-DD.
std::string local_date(double seconds) { return formatted_time(seconds, "%Y-%m-%d", true); }

// Says on standard error which dates the query's date phrase set or put first, so that a reader
// knows why the results stop or are ordered where they are.
void tell_applied_dates(const json& answer) {
  const auto dates = ostrivane::client::read_applied_dates(answer);
  if (!dates) return;
  std::cerr << "Dates: " << local_date(dates->from) << " to " << local_date(dates->until)
            << (dates->lift ? " first" : "") << " (from \""
            << ostrivane::cli::printable(dates->phrase, true) << "\")\n";
}

int search(ServiceClient& service, const Invocation& call) {
  std::string query;
  for (const std::string& word : call.operands) query += (query.empty() ? "" : " ") + word;
  json request{{"query", query}};
  if (call.limit) request["limit"] = *call.limit;
  if (!call.platforms.empty()) request["platforms"] = call.platforms;
  if (call.from) request["from"] = *call.from;
  if (call.until) request["until"] = *call.until;
  const bool bold = isatty(STDOUT_FILENO) != 0;
  return print_answer(service.post("/chats/search", request), call.json,
                      [bold](const json& answer) {
                        tell_applied_dates(answer);
                        warn_of_unknown_platforms(answer);
                        return ostrivane::cli::search_table(ostrivane::client::read_found_chats(answer), bold);
                      });
}

int recent(ServiceClient& service, const Invocation& call) {
  return print_answer(
      service.get(call.limit ? "/chats?limit=" + std::to_string(*call.limit) : "/chats"),
      call.json, [](const json& answer) {
        return ostrivane::cli::recent_table(ostrivane::client::read_chat_listing(answer));
      });
}

int show(ServiceClient& service, const Invocation& call) {
  const std::string& id = call.operands.front();
  std::string body;
  try {
    body = service.get("/chats/" + id);
  } catch (const ServiceRefused& refusal) {
    if (refusal.status() != 404) throw;
    std::cerr << "ostrivane-cli: no conversation has the id " << id << '\n';
    return FAILED;
  }
  return print_answer(body, call.json, [](const json& answer) {
    return ostrivane::cli::chat_page(ostrivane::client::read_chat(answer));
  });
}

// Streams the export to standard output, or to a file beside FILE that replaces it once whole,
// so that a broken export never leaves a file that looks complete.
int export_all(ServiceClient& service, const Invocation& call) {
  const std::string partial = call.output ? *call.output + ".part" : "";
  std::FILE* out = call.output ? std::fopen(partial.c_str(), "wb") : stdout;
  if (!out) {
    std::perror(("ostrivane-cli: cannot write " + partial).c_str());
    return FAILED;
  }
  const auto write = [out](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  };
  const auto discard = [&] {
    if (!call.output) return;
    std::fclose(out);
    std::remove(partial.c_str());
  };
  try {
    if (!service.stream("/chats/export", write)) {
      discard();
      std::cerr << "ostrivane-cli: the answer could not be written out\n";
      return FAILED;
    }
  } catch (const ServiceRefused& refusal) {
    discard();
    // A service from before the export takes "export" for a malformed conversation id.
    if (refusal.status() != 404 && refusal.status() != 422) throw;
    std::cerr << "ostrivane-cli: this version of the service cannot export; update Ostrivane\n";
    return FAILED;
  } catch (...) {
    discard();
    throw;
  }
  if (!call.output) return std::fflush(stdout) == 0 ? 0 : FAILED;
  if (std::fclose(out) != 0 || std::rename(partial.c_str(), call.output->c_str()) != 0) {
    std::perror(("ostrivane-cli: cannot write " + *call.output).c_str());
    std::remove(partial.c_str());
    return FAILED;
  }
  return 0;
}

// `seconds` since the Unix epoch as 2025-03-01T09:30:00Z.
std::string utc_time(double seconds) { return formatted_time(seconds, "%Y-%m-%dT%H:%M:%SZ", false); }

std::string file_line(const ostrivane::client::BackupFileState& file) {
  return utc_time(file.written_at) + " " + ostrivane::cli::printable(file.file, true) + " (" +
         std::to_string(file.size) + " bytes)";
}

int backup(ServiceClient& service) {
  const ostrivane::client::BackupWritten written = ostrivane::client::write_backup(service);
  if (!written.file) {
    std::cerr << "ostrivane-cli: the backup failed: " << ostrivane::cli::printable(written.failure, true)
              << '\n';
    return FAILED;
  }
  print("Backup written: " + file_line(*written.file) + "\n");
  return std::fflush(stdout) == 0 ? 0 : FAILED;
}

int status(ServiceClient& service, const Invocation& call) {
  if (call.json) return print_answer(service.get("/status"), true, [](const json&) { return ""; });
  const ostrivane::client::BackupState state = ostrivane::client::backup_state(service);
  std::string text = "Backups: " + ostrivane::cli::printable(state.folder, true) +
                     (state.scheduled ? ", every " + std::to_string(state.interval) + " s\n"
                                      : ", only on request\n");
  text += "Last backup: " + (state.last ? file_line(*state.last) : std::string("none")) + "\n";
  if (state.next_due) text += "Next due: " + utc_time(*state.next_due) + "\n";
  if (state.failure) {
    text += "Last failure: " + utc_time(state.failed_at.value_or(0)) + " " +
            ostrivane::cli::printable(*state.failure, true) + "\n";
  }
  print(text);
  return std::fflush(stdout) == 0 ? 0 : FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation call;
  std::uint16_t port = 0;
  try {
    const CommandLine line(std::vector<std::string_view>(argv + 1, argv + argc),
                           {ostrivane::PORT_SETTING, LIMIT, PLATFORM, FROM, UNTIL, OUTPUT},
                           {"--json", "--help", "-h"});
    if (line.has("--help") || line.has("-h")) {
      std::cout << USAGE;
      return 0;
    }
    port = ostrivane::read_port(line);
    call = read_invocation(line);
  } catch (const UsageError& error) {
    std::cerr << "ostrivane-cli: " << error.what() << '\n' << USAGE;
    return USAGE_ERROR;
  }
  ServiceClient service(port);
  try {
    if (call.command == "search") return search(service, call);
    if (call.command == "recent") return recent(service, call);
    if (call.command == "show") return show(service, call);
    if (call.command == "backup") return backup(service);
    if (call.command == "status") return status(service, call);
    return export_all(service, call);
  } catch (const ServiceDown& down) {
    std::cerr << "ostrivane-cli: Ostrivane is not running on port " << down.port()
              << ": start it with tools/run serve\n";
    return SERVICE_DOWN;
  } catch (const ServiceRefused& refusal) {
    std::cerr << "ostrivane-cli: the service refused: " << refusal.reason() << " (HTTP status "
              << refusal.status() << ")\n";
    return FAILED;
  } catch (const ServiceFailed& error) {
    std::cerr << "ostrivane-cli: " << error.what() << '\n';
    return FAILED;
  }
}
