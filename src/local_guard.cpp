/*
 * Decides whether a request may use the routes kept for the user's own page. The peer address is
 * checked first, then the Host header, then the Origin header, and the first check that fails
 * supplies the sentence returned. Host and Origin go through the same comparison of name and port,
 * and nothing is kept between calls.
 */
#include "local_guard.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace ostrivane {
namespace {

constexpr std::array<std::string_view, 2> SERVICE_NAMES{"localhost", "127.0.0.1"};
constexpr int DEFAULT_HTTP_PORT = 80;

bool is_loopback(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address carries its IPv4 part in bytes 12 to 15.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Whether `authority` is one of the service's names with its port, as a Host header writes it.
bool names_this_service(std::string_view authority, int port) {
  // Sixteen characters hold any 32-bit int with its sign, so to_chars cannot run out of room.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  const std::string_view port_text(digits, static_cast<std::size_t>(end - digits));
  for (std::string_view name : SERVICE_NAMES) {
    if (!authority.starts_with(name)) continue;
    const std::string_view rest = authority.substr(name.size());
    // The whole remainder must match: for port 8000, "localhost:8000" passes, while
    // "localhost.example:8000" and "localhost:08000" do not.
    if (rest.empty() ? port == DEFAULT_HTTP_PORT
                     : rest.front() == ':' && rest.substr(1) == port_text) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> refuse_foreign(const RequestSource& source) {
  if (!is_loopback(source.peer_address)) {
    return "This route answers only requests from this machine.";
  }
  if (!source.host || !names_this_service(*source.host, source.local_port)) {
    return "This route answers only requests addressed to localhost or 127.0.0.1 with the "
           "service's port.";
  }
  constexpr std::string_view SCHEME = "http://";
  // An https origin, the text "null" or a trailing slash all fail here.
  if (source.origin && !(source.origin->starts_with(SCHEME) &&
                         names_this_service(source.origin->substr(SCHEME.size()),
                                            source.local_port))) {
    return "This route answers only the service's own page, not other sites.";
  }
  return std::nullopt;
}

}  // namespace ostrivane
