// The guard of the routes that hold the whole memory (the page and the routes by chat id):
// they answer only the user's own page on this machine.
#ifndef OSTRIVANE_LOCAL_GUARD_H_
#define OSTRIVANE_LOCAL_GUARD_H_

#include <optional>
#include <string>
#include <string_view>

namespace ostrivane {

// What the guard reads of one request.
struct RequestSource {
  std::string_view peer_address;           // the connecting address: IPv4 dotted or IPv6 text
  std::optional<std::string_view> host;    // the Host header, when sent
  std::optional<std::string_view> origin;  // the Origin header, when sent
  int local_port;                          // the port the connection came in on
};

// Returns nothing when the request may manage the memory, else why not, in a sentence for the
// answer. It may when all three hold:
// - the peer is this machine: an address of 127.0.0.0/8, ::1, or ::ffff:127.x.y.z;
// - the Host header names this service: "localhost:<port>" or "127.0.0.1:<port>", the port being
//   `local_port` (left out only when it is 80). A page of another site whose name was made to
//   resolve to 127.0.0.1 (DNS rebinding) still sends its own name, and is refused;
// - the Origin header is absent (a browser sends none with a same-origin GET) or is
//   "http://localhost:<port>" or "http://127.0.0.1:<port>", the port written as in Host.
// Names are compared exactly, in lower case, as browsers send them. Thread-safe.
std::optional<std::string> refuse_foreign(const RequestSource& source);

}  // namespace ostrivane

#endif  // OSTRIVANE_LOCAL_GUARD_H_
