#include "api/service_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "api/access_policy.h"

namespace ostrivane {
namespace {

constexpr const char* LOOPBACK_V4 = "127.0.0.1";
constexpr const char* LOOPBACK_V6 = "::1";

bool is_address(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool is_name_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_character(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// Whether `text` is "scheme://host" with an optional ":port", in lower case.
bool is_origin(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0 ||
      !std::isalpha(static_cast<unsigned char>(text.front()))) {
    return false;
  }
  const std::string_view scheme = text.substr(0, separator);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return false;
  }
  std::string_view rest = text.substr(separator + 3);
  std::size_t host_end = 0;
  if (rest.starts_with('[')) {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos || host_end < 3 ||
        !std::all_of(rest.begin() + 1, rest.begin() + static_cast<std::ptrdiff_t>(host_end),
                     is_ipv6_character)) {
      return false;
    }
    ++host_end;
  } else {
    host_end = std::min(rest.find(':'), rest.size());
    if (host_end == 0 || !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(host_end),
                                      is_name_character)) {
      return false;
    }
  }
  rest.remove_prefix(host_end);
  if (rest.empty()) return true;
  const std::string_view port = rest.substr(1);
  return rest.front() == ':' && !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoul(std::string(port)) >= 1 && std::stoul(std::string(port)) <= 65535;
}

constexpr std::int64_t LONGEST_INTERVAL_SECONDS = 366 * 86400;

std::chrono::seconds read_interval(const SettingValue& value) {
  const std::string& text = value.text;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::int64_t unit = 0;
  const std::string_view rest = std::string_view(text).substr(digits);
  if (rest.empty() || rest == "s") unit = 1;
  if (rest == "m") unit = 60;
  if (rest == "h") unit = 3600;
  if (rest == "d") unit = 86400;
  std::int64_t count = 0;
  if (digits > 0 && digits <= 9 && unit > 0) count = std::stoll(text.substr(0, digits));
  if (count < 1 || count * unit > LONGEST_INTERVAL_SECONDS) {
    throw UsageError(std::string(value.from) + ": \"" + text +
                     "\" is not an interval (a whole number with s, m, h or d, such as 12h or 1d, "
                     "from 1 s to 366 d)");
  }
  return std::chrono::seconds(count * unit);
}

}  // namespace

ServiceSettings read_service_settings(const CommandLine& command_line) {
  ServiceSettings settings;
  settings.port = read_port(command_line);
  const std::vector<SettingValue> listen = command_line.values(LISTEN_SETTING);
  if (listen.empty()) {
    settings.addresses = {LOOPBACK_V4, LOOPBACK_V6};
  } else {
    const SettingValue& address = listen.front();
    if (!is_address(address.text)) {
      throw UsageError(std::string(address.from) + ": \"" + address.text +
                       "\" is not an IP address (such as 127.0.0.1, ::1, 0.0.0.0 or ::)");
    }
    settings.addresses = {address.text};
    settings.listening_wide = !is_loopback(address.text);
  }
  for (const SettingValue& value : command_line.values(ORIGINS_SETTING)) {
    std::string origin = value.text;
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_origin(origin)) {
      throw UsageError(std::string(value.from) + ": \"" + value.text +
                       "\" is not an origin (scheme://host or scheme://host:port, such as "
                       "https://notes.example, with no path)");
    }
    settings.origins.push_back(std::move(origin));
  }
  for (const SettingValue& value : command_line.values(BACKUP_FOLDER_SETTING)) {
    if (value.text.empty()) throw UsageError(std::string(value.from) + ": the backup folder is empty");
    settings.backup_folder = value.text;
  }
  for (const SettingValue& value : command_line.values(BACKUP_INTERVAL_SETTING)) {
    settings.backup_interval = read_interval(value);
  }
  for (const SettingValue& value : command_line.values(BACKUPS_SETTING)) {
    if (value.text != "on" && value.text != "off") {
      throw UsageError(std::string(value.from) + ": \"" + value.text + "\" is neither on nor off");
    }
    settings.scheduled_backups = value.text == "on";
  }
  return settings;
}

}  // namespace ostrivane
