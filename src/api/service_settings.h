// The service's settings: where it listens and which other origins it admits (settings.h has the
// scheme they share with the clients).
#ifndef OSTRIVANE_API_SERVICE_SETTINGS_H_
#define OSTRIVANE_API_SERVICE_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"

namespace ostrivane {

inline constexpr Setting LISTEN_SETTING{"--listen", "OSTRIVANE_LISTEN"};
inline constexpr Setting ORIGINS_SETTING{"--allow-origin", "OSTRIVANE_ORIGINS", true};
inline constexpr Setting BACKUP_FOLDER_SETTING{"--backup-folder", "OSTRIVANE_BACKUP_FOLDER"};
inline constexpr Setting BACKUP_INTERVAL_SETTING{"--backup-interval", "OSTRIVANE_BACKUP_INTERVAL"};
inline constexpr Setting BACKUPS_SETTING{"--backups", "OSTRIVANE_BACKUPS"};
inline constexpr std::string_view HELP_FLAG = "--help";

// What `ostrivane --help` prints.
inline constexpr std::string_view SERVICE_USAGE =
    "usage: ostrivane [--listen ADDRESS] [--port N] [--allow-origin ORIGIN]...\n"
    "                 [--backup-folder DIR] [--backup-interval TIME] [--backups on|off]\n"
    "Serves the Ostrivane memory over HTTP.\n"
    "  --listen ADDRESS       the IP address to listen on (OSTRIVANE_LISTEN); by default\n"
    "                         127.0.0.1 and ::1, this machine only. 0.0.0.0 or :: opens the\n"
    "                         service to every host that reaches this machine\n"
    "  --port N               the port (OSTRIVANE_PORT), 8000 by default\n"
    "  --allow-origin ORIGIN  a web origin whose pages may call the chat API, such as\n"
    "                         https://notes.example; repeatable (OSTRIVANE_ORIGINS, comma-separated)\n"
    "  --backup-folder DIR    where backups go (OSTRIVANE_BACKUP_FOLDER); by default\n"
    "                         $XDG_DATA_HOME/ostrivane/backups, ~/.local/share when unset\n"
    "  --backup-interval TIME how often a backup is written (OSTRIVANE_BACKUP_INTERVAL): a\n"
    "                         number with s, m, h or d (seconds when none), 1d by default\n"
    "  --backups on|off       off: no backups on a schedule, only on request (OSTRIVANE_BACKUPS)\n";

struct ServiceSettings {
  // The addresses to listen on. The first must be bound; the others are bound where the system
  // can (::1 beside 127.0.0.1 by default).
  std::vector<std::string> addresses;
  std::uint16_t port = DEFAULT_PORT;
  // Whether the user chose an address beyond loopback.
  bool listening_wide = false;
  // The admitted origins in the lower-case form browsers send.
  std::vector<std::string> origins;
  // Where backups go; absent: the default folder (backup/backups.h).
  std::optional<std::filesystem::path> backup_folder;
  std::chrono::seconds backup_interval{std::chrono::hours(24)};
  bool scheduled_backups = true;
};

// Reads the service's settings from `command_line` (built with the six settings above,
// PORT_SETTING and HELP_FLAG). Throws UsageError for a listen address that is not an IPv4 or IPv6
// address literal, a bad port (read_port), an origin that is not "scheme://host" with an
// optional ":port" and nothing after it ("null" and "*" included), an empty backup folder, an
// interval that is not a whole number from 1 with an optional unit s, m, h or d, at most 366
// days, and a backups value other than "on" or "off".
ServiceSettings read_service_settings(const CommandLine& command_line);

}  // namespace ostrivane

#endif  // OSTRIVANE_API_SERVICE_SETTINGS_H_
