// Settings of the service and its clients, one scheme for every program: each setting has a
// command-line option ("--port 8001" or "--port=8001") and an OSTRIVANE_* environment variable,
// the option winning. An empty variable counts as unset.
#ifndef OSTRIVANE_BASE_SETTINGS_H_
#define OSTRIVANE_BASE_SETTINGS_H_

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane {

// The port the service listens on, and its clients call, when no setting names another.
inline constexpr std::uint16_t DEFAULT_PORT = 8000;

// A command line or a variable that does not fit. what() is one sentence for the user that names
// the option or variable and what is wrong with it.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One setting a program takes.
struct Setting {
  std::string_view option;    // e.g. "--port"
  std::string_view variable;  // e.g. "OSTRIVANE_PORT"
  // The option may be given several times; the variable then holds a comma-separated list.
  bool repeatable = false;
};

inline constexpr Setting PORT_SETTING{"--port", "OSTRIVANE_PORT"};

// One value of a setting and where it came from: the option or the variable, for messages.
struct SettingValue {
  std::string text;
  std::string_view from;
};

// A program's command line read against the settings and flags it takes. Immutable once built;
// values() reads the environment, so it must not race with setenv.
class CommandLine {
 public:
  // Reads `arguments` (argv without the program's name). A setting's option takes the next
  // argument, or the text after '=', as its value; a flag takes none; arguments that do not start
  // with '-' and every argument after "--" are operands. Throws UsageError for an unknown option,
  // an option without its value, a value given to a flag, and a setting that is not repeatable
  // given twice. O(arguments × (settings + flags)).
  CommandLine(const std::vector<std::string_view>& arguments,
              std::initializer_list<Setting> settings, std::initializer_list<std::string_view> flags);

  // Whether `flag` was given.
  bool has(std::string_view flag) const;

  // The operands in order.
  const std::vector<std::string>& operands() const { return operands_; }

  // The values of `setting`: those of its option when given on the command line, else those of
  // its variable (split at commas, blanks around each trimmed, when repeatable), else none.
  // Throws UsageError for an empty item in a repeatable variable ("a,,b"). O(arguments + the
  // variable's length).
  std::vector<SettingValue> values(const Setting& setting) const;

 private:
  std::vector<std::pair<std::string_view, std::string>> options_;  // (option, value) in order
  std::vector<std::string_view> flags_;
  std::vector<std::string> operands_;
};

// The port that `command_line` names through PORT_SETTING, DEFAULT_PORT when none. Throws
// UsageError unless it is written as a decimal integer from 1 to 65535.
std::uint16_t read_port(const CommandLine& command_line);

}  // namespace ostrivane

#endif  // OSTRIVANE_BASE_SETTINGS_H_
