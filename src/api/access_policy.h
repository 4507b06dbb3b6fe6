// Who may call the service. The memory is the user's alone: programs on this machine, the user's
// browser extensions, the capture script on the chat platforms' pages and the user's own page may
// use it; other web sites and, unless the user chose to listen beyond loopback, other machines
// may not. Browsers are held to this by three headers that a page cannot forge: Host (a site that
// makes a name of its own resolve to this machine still sends that name), Origin (the site behind
// a cross-origin request) and Sec-Fetch-Site (sent even where Origin is not).
#ifndef OSTRIVANE_API_ACCESS_POLICY_H_
#define OSTRIVANE_API_ACCESS_POLICY_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace ostrivane {

// The request may not be answered: 403, with what() as its detail.
class AccessRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which callers a route serves.
enum class Audience {
  // The five routes of the chat API: the clients that capture and recall conversations.
  CLIENTS,
  // The routes by chat id: the service's own page on this machine.
  OWN_PAGE,
  // The page itself: as OWN_PAGE, and a top-level navigation from anywhere (a link to it).
  PAGE,
};

// The rules, fixed at start-up. Immutable; thread-safe.
class AccessPolicy {
 public:
  // `listening_wide`: the service listens on an address beyond loopback, so that a Host naming
  // this machine by one of its interfaces' addresses or its host name is admitted too.
  // `origins`: the origins the user admitted to the CLIENTS routes, in the lower-case form
  // browsers send ("https://notes.example", "http://localhost:3000").
  AccessPolicy(bool listening_wide, std::vector<std::string> origins);

  // Admits `request` to a route for `audience` or throws AccessRefused; returns the origin to
  // name in Access-Control-Allow-Origin, which is the request's Origin when a CLIENTS route
  // admits it, and nothing otherwise.
  //
  // Every route requires a Host header that names this service: "localhost", "127.0.0.1" or
  // "[::1]", with the port the request came in on or without a port; when listening wide, also
  // an IP address literal of one of this machine's interfaces or its host name. Names of other
  // domains never do. At most one Origin header. (Two Host headers never get here: the HTTP
  // layer refuses them.)
  //
  // CLIENTS routes then admit a request, its preflight included, without Origin (programs, and a
  // userscript manager's requests) or whose Origin is the service's own ("http://" + a name
  // above + ":" + the port, the port left out when it is 80), a browser extension's
  // ("chrome-extension://", "moz-extension://", "safari-web-extension://"), a chat platform's
  // ("https://" + a host of clients/platforms.json) or one of `origins`.
  //
  // OWN_PAGE and PAGE routes admit only a request from a peer address on loopback (127.0.0.0/8,
  // ::1, ::ffff:127.x.y.z), whose Origin is absent or the service's own, that is no preflight and
  // whose Sec-Fetch-Site is neither "cross-site" nor "same-site"; a PAGE route admits the
  // latter when its Sec-Fetch-Mode is "navigate".
  //
  // Names are compared exactly, in lower case as browsers send them. A Host that names none of
  // the loopback names costs a getifaddrs and a gethostname call when listening wide.
  std::optional<std::string> admit(const http::Request& request, Audience audience) const;

 private:
  bool names_this_service(std::string_view name) const;
  bool is_own_origin(std::string_view origin, int port) const;
  bool admits_client_origin(std::string_view origin, int port) const;

  bool listening_wide_;
  std::vector<std::string> origins_;  // the user's and the chat platforms'
};

// Whether `address` (IPv4 dotted or IPv6 text) is a loopback address: 127.0.0.0/8, ::1 or
// ::ffff:127.x.y.z. False for text that is no address. Thread-safe.
bool is_loopback(std::string_view address);

}  // namespace ostrivane

#endif  // OSTRIVANE_API_ACCESS_POLICY_H_
