#include "api/access_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platforms_json.h"

namespace ostrivane {
namespace {

constexpr std::array<std::string_view, 3> LOOPBACK_NAMES{"localhost", "127.0.0.1", "[::1]"};
constexpr std::array<std::string_view, 3> EXTENSION_SCHEMES{
    "chrome-extension://", "moz-extension://", "safari-web-extension://"};
constexpr int DEFAULT_HTTP_PORT = 80;

// A Host header or an origin's host and port: the name (an IPv6 literal with its brackets) and
// the port's text when one is written.
struct Authority {
  std::string_view name;
  std::optional<std::string_view> port;
};

std::optional<Authority> split_authority(std::string_view text) {
  std::size_t end = std::min(text.find(':'), text.size());
  if (text.starts_with('[')) {  // an IPv6 literal holds colons of its own
    end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  }
  const std::string_view rest = text.substr(end);
  if (rest.empty()) return Authority{text, std::nullopt};
  if (rest.front() != ':') return std::nullopt;
  return Authority{text.substr(0, end), rest.substr(1)};
}

// Whether `name`, an IPv4 literal or a bracketed IPv6 literal, is an address of one of this
// machine's interfaces.
bool is_interface_address(std::string_view name) {
  const bool v6 = name.starts_with('[') && name.ends_with(']');
  const std::string literal(v6 ? name.substr(1, name.size() - 2) : name);
  unsigned char wanted[sizeof(in6_addr)];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, literal.c_str(), wanted) != 1) return false;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    if (!v6 && entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      found = std::memcmp(&address->sin_addr, wanted, sizeof(in_addr)) == 0;
    } else if (v6 && entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      found = std::memcmp(&address->sin6_addr, wanted, sizeof(in6_addr)) == 0;
    }
  }
  freeifaddrs(interfaces);
  return found;
}

// This machine's host name in lower case, as a browser sends it; empty when it cannot be read.
std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::vector<std::string> platform_origins() {
  std::vector<std::string> origins;
  const nlohmann::json table = nlohmann::json::parse(PLATFORMS_JSON);
  for (const auto& platform : table.at("platforms")) {
    for (const auto& host : platform.at("hosts")) origins.push_back("https://" + host.get<std::string>());
  }
  return origins;
}

std::optional<std::string_view> header(const http::Request& request, std::string_view name) {
  const std::string* value = request.headers.find(name);
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

std::size_t count_headers(const http::Request& request, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(
      request.headers.begin(), request.headers.end(),
      [&](const http::Headers::Field& field) { return http::equal_ignoring_case(field.first, name); }));
}

}  // namespace

bool is_loopback(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

AccessPolicy::AccessPolicy(bool listening_wide, std::vector<std::string> origins)
    : listening_wide_(listening_wide), origins_(std::move(origins)) {
  for (std::string& origin : platform_origins()) origins_.push_back(std::move(origin));
}

bool AccessPolicy::names_this_service(std::string_view name) const {
  if (std::find(LOOPBACK_NAMES.begin(), LOOPBACK_NAMES.end(), name) != LOOPBACK_NAMES.end()) {
    return true;
  }
  return listening_wide_ && !name.empty() && (is_interface_address(name) || name == host_name());
}

bool AccessPolicy::is_own_origin(std::string_view origin, int port) const {
  constexpr std::string_view SCHEME = "http://";
  if (!origin.starts_with(SCHEME)) return false;
  const auto authority = split_authority(origin.substr(SCHEME.size()));
  if (!authority || !names_this_service(authority->name)) return false;
  // A browser leaves the scheme's default port out of an origin, and only that one.
  return port == DEFAULT_HTTP_PORT ? !authority->port
                                   : authority->port == std::to_string(port);
}

bool AccessPolicy::admits_client_origin(std::string_view origin, int port) const {
  for (std::string_view scheme : EXTENSION_SCHEMES) {
    if (origin.starts_with(scheme) && origin.size() > scheme.size()) return true;
  }
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end() ||
         is_own_origin(origin, port);
}

std::optional<std::string> AccessPolicy::admit(const http::Request& request,
                                               Audience audience) const {
  const int port = request.local_port;
  // A site that made a name of its own resolve to this machine still sends that name here.
  const auto host = header(request, "Host");
  const auto authority = host ? split_authority(*host) : std::nullopt;
  if (!authority || !names_this_service(authority->name) ||
      (authority->port && authority->port != std::to_string(port))) {
    throw AccessRefused("This service answers only requests addressed to it by name on this "
                        "machine (localhost, 127.0.0.1 or [::1]), not to another site's name.");
  }
  // Two would leave it open whose page sent the request.
  if (count_headers(request, "Origin") > 1) {
    throw AccessRefused("A request may carry one Origin header only.");
  }
  const auto origin = header(request, "Origin");
  if (audience == Audience::CLIENTS) {
    if (!origin) return std::nullopt;
    if (!admits_client_origin(*origin, port)) {
      throw AccessRefused("This service does not answer pages of " + std::string(*origin) + ".");
    }
    return std::string(*origin);
  }
  if (!is_loopback(request.peer_address)) {
    throw AccessRefused("This route answers only requests from this machine.");
  }
  if (origin && !is_own_origin(*origin, port)) {
    throw AccessRefused("This route answers only the service's own page, not other sites.");
  }
  if (request.method == "OPTIONS") {
    throw AccessRefused("This route admits no cross-origin requests.");
  }
  // Another site's page sends no Origin with a plain GET (an image, a script, a frame), but its
  // browser marks the request here. A link to the page is fine: the page then calls the routes
  // from its own origin.
  const auto site = header(request, "Sec-Fetch-Site");
  const bool navigation = audience == Audience::PAGE && header(request, "Sec-Fetch-Mode") == "navigate";
  if (site && (*site == "cross-site" || *site == "same-site") && !navigation) {
    throw AccessRefused("This route answers only the service's own page, not other sites.");
  }
  return std::nullopt;
}

}  // namespace ostrivane
