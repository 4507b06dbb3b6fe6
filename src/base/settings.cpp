#include "base/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace ostrivane {
namespace {

constexpr std::string_view BLANKS = " \t";

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(BLANKS);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(BLANKS) + 1 - start);
}

}  // namespace

CommandLine::CommandLine(const std::vector<std::string_view>& arguments,
                         std::initializer_list<Setting> settings,
                         std::initializer_list<std::string_view> flags) {
  std::vector<bool> given(settings.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      operands_.insert(operands_.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       arguments.end());
      break;
    }
    if (!argument.starts_with('-') || argument == "-") {
      operands_.emplace_back(argument);
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    if (const auto flag = std::find(flags.begin(), flags.end(), name); flag != flags.end()) {
      if (equals != std::string_view::npos) throw UsageError(std::string(name) + " takes no value");
      flags_.push_back(*flag);
      continue;
    }
    const auto setting = std::find_if(settings.begin(), settings.end(),
                                      [&](const Setting& s) { return s.option == name; });
    if (setting == settings.end()) throw UsageError("unknown option " + std::string(name));
    std::string value;
    if (equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      throw UsageError(std::string(name) + " needs a value");
    }
    if (given[static_cast<std::size_t>(setting - settings.begin())] && !setting->repeatable) {
      throw UsageError(std::string(name) + " is given more than once");
    }
    given[static_cast<std::size_t>(setting - settings.begin())] = true;
    options_.emplace_back(setting->option, std::move(value));
  }
}

bool CommandLine::has(std::string_view flag) const {
  return std::find(flags_.begin(), flags_.end(), flag) != flags_.end();
}

std::vector<SettingValue> CommandLine::values(const Setting& setting) const {
  std::vector<SettingValue> found;
  for (const auto& [option, value] : options_) {
    if (option == setting.option) found.push_back({value, setting.option});
  }
  if (!found.empty()) return found;
  const char* variable = std::getenv(std::string(setting.variable).c_str());
  if (!variable || !*variable) return found;
  std::string_view text = variable;
  if (!setting.repeatable) return {{std::string(text), setting.variable}};
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trimmed(text.substr(0, comma));
    if (item.empty()) {
      throw UsageError(std::string(setting.variable) + " holds an empty item: \"" + variable + "\"");
    }
    found.push_back({std::string(item), setting.variable});
    if (comma == std::string_view::npos) return found;
    text.remove_prefix(comma + 1);
  }
}

std::uint16_t read_port(const CommandLine& command_line) {
  const std::vector<SettingValue> values = command_line.values(PORT_SETTING);
  if (values.empty()) return DEFAULT_PORT;
  const std::string& text = values.front().text;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    throw UsageError(std::string(values.front().from) + ": \"" + text +
                     "\" is not a port number (1 to 65535)");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace ostrivane
