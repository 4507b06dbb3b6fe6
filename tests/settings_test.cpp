// The settings of the service and its clients read from a command line and the environment.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/service_settings.h"
#include "base/settings.h"

namespace ostrivane {
namespace {

// Sets or clears the settings' variables for one test and clears them after it.
class Environment {
 public:
  Environment(std::optional<std::string> port, std::optional<std::string> listen = std::nullopt,
              std::optional<std::string> origins = std::nullopt) {
    set("OSTRIVANE_PORT", port);
    set("OSTRIVANE_LISTEN", listen);
    set("OSTRIVANE_ORIGINS", origins);
  }
  ~Environment() {
    for (const char* name : {"OSTRIVANE_PORT", "OSTRIVANE_LISTEN", "OSTRIVANE_ORIGINS"}) unsetenv(name);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
};

ServiceSettings service_settings(const std::vector<std::string_view>& arguments) {
  return read_service_settings(CommandLine(
      arguments,
      {LISTEN_SETTING, PORT_SETTING, ORIGINS_SETTING, BACKUP_FOLDER_SETTING, BACKUP_INTERVAL_SETTING,
       BACKUPS_SETTING},
      {HELP_FLAG}));
}

// The message of the UsageError that reading `arguments` throws, or "(none)".
std::string refusal(const std::vector<std::string_view>& arguments) {
  try {
    service_settings(arguments);
  } catch (const UsageError& error) {
    return error.what();
  }
  return "(none)";
}

TEST(Settings, ThePortComesFromTheOptionElseTheVariableElse8000) {
  const struct {
    std::vector<std::string_view> arguments;
    std::optional<std::string> variable;
    std::uint16_t port;
  } cases[] = {
      {{}, std::nullopt, 8000},
      {{}, "", 8000},
      {{}, "8002", 8002},
      {{"--port", "8001"}, std::nullopt, 8001},
      {{"--port=8001"}, "8002", 8001},
      {{"--port", "65535"}, "not even a number", 65535},
      {{"--port", "1"}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const Environment environment(c.variable);
    EXPECT_EQ(service_settings(c.arguments).port, c.port) << c.variable.value_or("(unset)");
  }
}

TEST(Settings, BadValuesAreRefusedNamingTheirSource) {
  const struct {
    std::vector<std::string_view> arguments;
    std::optional<std::string> port_variable;
    std::string message;
  } cases[] = {
      {{"--port", "0"}, std::nullopt, "--port: \"0\" is not a port number (1 to 65535)"},
      {{"--port", "65536"}, std::nullopt, "--port: \"65536\" is not a port number (1 to 65535)"},
      {{"--port", "-1"}, std::nullopt, "--port: \"-1\" is not a port number (1 to 65535)"},
      {{"--port", "+80"}, std::nullopt, "--port: \"+80\" is not a port number (1 to 65535)"},
      {{"--port", " 80"}, std::nullopt, "--port: \" 80\" is not a port number (1 to 65535)"},
      {{"--port", "80x"}, std::nullopt, "--port: \"80x\" is not a port number (1 to 65535)"},
      {{"--port="}, std::nullopt, "--port: \"\" is not a port number (1 to 65535)"},
      {{}, "99999", "OSTRIVANE_PORT: \"99999\" is not a port number (1 to 65535)"},
      {{"--port"}, std::nullopt, "--port needs a value"},
      {{"--port", "1", "--port", "2"}, std::nullopt, "--port is given more than once"},
      {{"--ports", "1"}, std::nullopt, "unknown option --ports"},
      {{"-p", "1"}, std::nullopt, "unknown option -p"},
      {{"--help=yes"}, std::nullopt, "--help takes no value"},
  };
  for (const auto& c : cases) {
    const Environment environment(c.port_variable);
    EXPECT_EQ(refusal(c.arguments), c.message);
  }
}

TEST(Settings, ListeningIsOnLoopbackUnlessTheUserChoosesAnAddress) {
  const struct {
    std::vector<std::string_view> arguments;
    std::optional<std::string> variable;
    std::vector<std::string> addresses;
    bool wide;
  } cases[] = {
      {{}, std::nullopt, {"127.0.0.1", "::1"}, false},
      {{}, "", {"127.0.0.1", "::1"}, false},
      {{"--listen", "127.0.0.1"}, std::nullopt, {"127.0.0.1"}, false},
      {{"--listen", "::1"}, std::nullopt, {"::1"}, false},
      {{"--listen", "0.0.0.0"}, std::nullopt, {"0.0.0.0"}, true},
      {{"--listen", "::"}, std::nullopt, {"::"}, true},
      {{}, "192.168.1.5", {"192.168.1.5"}, true},
      {{"--listen=127.0.0.1"}, "0.0.0.0", {"127.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    const Environment environment(std::nullopt, c.variable);
    const ServiceSettings settings = service_settings(c.arguments);
    EXPECT_EQ(settings.addresses, c.addresses) << c.variable.value_or("(unset)");
    EXPECT_EQ(settings.listening_wide, c.wide) << c.variable.value_or("(unset)");
  }
  for (std::string_view bad : {"localhost", "[::1]", "1.2.3", "", "0.0.0.0:8000", "fe80::1%lo"}) {
    EXPECT_EQ(refusal({"--listen", bad}),
              "--listen: \"" + std::string(bad) +
                  "\" is not an IP address (such as 127.0.0.1, ::1, 0.0.0.0 or ::)");
  }
}

TEST(Settings, OriginsComeFromTheOptionsElseTheCommaSeparatedVariable) {
  const struct {
    std::vector<std::string_view> arguments;
    std::optional<std::string> variable;
    std::vector<std::string> origins;
  } cases[] = {
      {{}, std::nullopt, {}},
      {{}, "", {}},
      {{}, "https://notes.example", {"https://notes.example"}},
      {{}, " https://a.example ,http://localhost:3000", {"https://a.example", "http://localhost:3000"}},
      {{"--allow-origin", "https://b.example", "--allow-origin=http://[::1]:3000"},
       "https://a.example",
       {"https://b.example", "http://[::1]:3000"}},
      {{"--allow-origin", "HTTPS://Notes.Example:8443"}, std::nullopt, {"https://notes.example:8443"}},
      {{"--allow-origin", "moz-extension://0b2f7c5e-8d3a"}, std::nullopt, {"moz-extension://0b2f7c5e-8d3a"}},
  };
  for (const auto& c : cases) {
    const Environment environment(std::nullopt, std::nullopt, c.variable);
    EXPECT_EQ(service_settings(c.arguments).origins, c.origins) << c.variable.value_or("(unset)");
  }
  for (std::string_view bad : {"null", "*", "notes.example", "https://notes.example/", "https://",
                               "https://notes.example/path", "https://a b", "https://x:0",
                               "https://x:99999", "https://x:", "https://x?y", "https://[zz]",
                               "://x", "1http://x", "https://user@x"}) {
    EXPECT_EQ(refusal({"--allow-origin", bad}),
              "--allow-origin: \"" + std::string(bad) +
                  "\" is not an origin (scheme://host or scheme://host:port, such as "
                  "https://notes.example, with no path)");
  }
  const Environment environment(std::nullopt, std::nullopt, "https://a.example,,https://b.example");
  EXPECT_EQ(refusal({}), "OSTRIVANE_ORIGINS holds an empty item: \"https://a.example,,https://b.example\"");
}

TEST(Settings, BackupsComeFromTheOptionsElseTheVariables) {
  const struct {
    std::vector<std::string_view> arguments;
    std::optional<std::string> interval_variable;
    std::optional<std::string> folder;
    std::int64_t interval;
    bool scheduled;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, 86400, true},
      {{}, "90", std::nullopt, 90, true},
      {{"--backup-interval", "2s"}, "90", std::nullopt, 2, true},
      {{"--backup-interval=15m"}, std::nullopt, std::nullopt, 900, true},
      {{"--backup-interval", "12h", "--backups", "off"}, std::nullopt, std::nullopt, 43200, false},
      {{"--backup-interval", "366d", "--backups", "on"}, std::nullopt, std::nullopt, 31622400, true},
      {{"--backup-folder", "/tmp/b"}, std::nullopt, "/tmp/b", 86400, true},
  };
  for (const auto& c : cases) {
    const Environment environment(std::nullopt);
    if (c.interval_variable) setenv("OSTRIVANE_BACKUP_INTERVAL", c.interval_variable->c_str(), 1);
    const ServiceSettings settings = service_settings(c.arguments);
    unsetenv("OSTRIVANE_BACKUP_INTERVAL");
    EXPECT_EQ(settings.backup_interval.count(), c.interval) << c.arguments.size();
    EXPECT_EQ(settings.scheduled_backups, c.scheduled);
    EXPECT_EQ(settings.backup_folder ? std::optional<std::string>(settings.backup_folder->string())
                                     : std::nullopt,
              c.folder);
  }
  const Environment environment(std::nullopt);
  for (const std::string_view bad : {"0", "0s", "1w", "-5", "1.5h", "h", "367d", "99999999999"}) {
    EXPECT_EQ(refusal({"--backup-interval", bad}),
              "--backup-interval: \"" + std::string(bad) +
                  "\" is not an interval (a whole number with s, m, h or d, such as 12h or 1d, "
                  "from 1 s to 366 d)");
  }
  EXPECT_EQ(refusal({"--backups", "no"}), "--backups: \"no\" is neither on nor off");
  EXPECT_EQ(refusal({"--backup-folder="}), "--backup-folder: the backup folder is empty");
  setenv("OSTRIVANE_BACKUPS", "yes", 1);
  EXPECT_EQ(refusal({}), "OSTRIVANE_BACKUPS: \"yes\" is neither on nor off");
  unsetenv("OSTRIVANE_BACKUPS");
}

TEST(Settings, FlagsAndOperandsOfTheClients) {
  const Environment environment(std::nullopt);
  const CommandLine command_line({"--dry-run", "a.zip", "--port", "9", "--", "--b.json"},
                                 {PORT_SETTING}, {"--dry-run"});
  EXPECT_TRUE(command_line.has("--dry-run"));
  EXPECT_FALSE(command_line.has("--help"));
  EXPECT_EQ(command_line.operands(), (std::vector<std::string>{"a.zip", "--b.json"}));
  EXPECT_EQ(read_port(command_line), 9);
}

}  // namespace
}  // namespace ostrivane
