// How the clients reach the running service: HTTP on this machine's loopback, at the port of the
// settings, with the same patience everywhere.
#ifndef OSTRIVANE_CONNECTION_SERVICE_CONNECTION_H_
#define OSTRIVANE_CONNECTION_SERVICE_CONNECTION_H_

#include <cstdint>

#include <httplib.h>

namespace ostrivane {

inline constexpr char SERVICE_HOST[] = "127.0.0.1";

// A client of the service on SERVICE_HOST:`port` that gives up connecting after 3 s and waits
// up to 120 s for each read and write: a search embeds its query, which on a loaded machine takes
// a while, and a streamed export may pause between conversations as long. Connects lazily, on
// its first request. The caller owns it; not thread-safe.
httplib::Client connect_to_service(std::uint16_t port);

}  // namespace ostrivane

#endif  // OSTRIVANE_CONNECTION_SERVICE_CONNECTION_H_
