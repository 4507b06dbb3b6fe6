// What one client may cost the HTTP server: sizes, deadlines and counts.

#ifndef OSTRIVANE_HTTP_LIMITS_H_
#define OSTRIVANE_HTTP_LIMITS_H_

#include <chrono>
#include <cstddef>

namespace ostrivane::http {

// What one client may cost the server. Past each line the connection gets the answer named and,
// for every refusal but 404/405, is closed: the rest of its input cannot be trusted or skipped.
inline constexpr std::size_t MAX_HEADER_BYTES = std::size_t{64} << 10;     // request line + fields: 431
inline constexpr std::size_t MAX_HEADER_LINES = 100;                       // header fields: 431
inline constexpr std::chrono::seconds HEADER_TIMEOUT{10};                  // from the first byte: dropped
inline constexpr std::chrono::seconds IDLE_TIMEOUT{5};                     // no byte of a next request: closed
// A body must bring at least MIN_BODY_BYTES_PER_WINDOW in every BODY_WINDOW (1 KiB/s averaged over
// 10 s), else the connection is dropped; there is no deadline for the whole body, so an honest slow
// upload of the largest body completes.
inline constexpr std::size_t MIN_BODY_BYTES_PER_WINDOW = std::size_t{10} << 10;
inline constexpr std::chrono::seconds BODY_WINDOW{10};
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{64} << 20;        // any framing: 413
// Body memory held across every connection (declared lengths, the capacity of chunked bodies)
// until their handlers return: past it, 503 with Retry-After.
inline constexpr std::size_t MAX_BODIES_IN_FLIGHT = std::size_t{256} << 20;
inline constexpr int RETRY_AFTER_SECONDS = 1;
// One whole answer, or one piece of a streamed answer: dropped past it.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{30};
inline constexpr std::chrono::seconds STOP_GRACE{2};                       // handlers running at stop
inline constexpr std::size_t MAX_CONNECTIONS = 4096;                       // past it: closed at once
inline constexpr std::size_t WORKER_THREADS = 8;
inline constexpr std::size_t GZIP_MIN_BYTES = std::size_t{4} << 10;        // smaller answers go plain

// The limits of one server; tests shrink them to reach each line quickly.
struct Limits {
  std::size_t max_header_bytes = MAX_HEADER_BYTES;
  std::size_t max_header_lines = MAX_HEADER_LINES;
  std::chrono::milliseconds header_timeout = HEADER_TIMEOUT;
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  std::size_t min_body_bytes_per_window = MIN_BODY_BYTES_PER_WINDOW;
  std::chrono::milliseconds body_window = BODY_WINDOW;
  std::size_t max_body_bytes = MAX_BODY_BYTES;
  std::size_t max_bodies_in_flight = MAX_BODIES_IN_FLIGHT;
  std::chrono::milliseconds write_timeout = WRITE_TIMEOUT;
  std::chrono::milliseconds stop_grace = STOP_GRACE;
  std::size_t max_connections = MAX_CONNECTIONS;
  std::size_t worker_threads = WORKER_THREADS;
};

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_LIMITS_H_
