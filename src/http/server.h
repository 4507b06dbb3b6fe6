// The asynchronous HTTP/1.1 server over Boost.Beast.

#ifndef OSTRIVANE_HTTP_SERVER_H_
#define OSTRIVANE_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/answer.h"
#include "http/limits.h"
#include "http/request.h"

namespace ostrivane::http {

// The application as the server calls it: may fill in the request (path parameters) before
// answering. Runs on a worker thread; may throw (answered with the refusal for 500).
using RequestHandler = std::function<Answer(Request&)>;

// An HTTP/1.1 server: asynchronous connections on one I/O thread (the one calling run()), each
// request handed whole to a pool of `limits.worker_threads` threads that run `handle`, so idle
// or slow clients hold no worker. Requests of one connection, pipelined or not, are answered in
// order, one at a time. What a client may cost is bounded by `limits` (see limits.h): past each
// bound the client gets the answer `refuse` gives for the status (431, 413, 411, 400, 503 with
// Retry-After) or is dropped. A Range header is ignored: every answer is whole. Answers of at
// least GZIP_MIN_BYTES are gzipped when the client accepts gzip. No allocation a client causes
// ends the process: std::bad_alloc closes that connection.
//
// stop() (thread-safe) stops listening at once, closes every connection that is not being
// handled, gives requests being handled `limits.stop_grace` to be answered, then ends run().
class Server {
 public:
  Server(RequestHandler handle, Refusal refuse, Limits limits = {});
  // Must not run while handlers that run() abandoned are still running (see run()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address`:`port` (0: any free port) and listens, beside the addresses of earlier calls.
  // Returns the port bound. Throws std::system_error when `address` is no IP address or cannot be
  // bound (e.g. the port is taken, or the system has no such address), listening on nothing more;
  // what() names the step that failed and why ("bind: Address already in use").
  // Call before run().
  std::uint16_t listen(const std::string& address, std::uint16_t port);
  // The port bound by the last listen(), 0 before.
  std::uint16_t port() const;

  // Serves on the calling thread until stop(). Returns true when every handler has finished;
  // false when some still ran after the grace period and were abandoned: the caller must then end
  // the process without destroying what they use (e.g. with std::_Exit), and never this server.
  bool run();
  // Thread-safe; may come before run(), which then returns at once. Not async-signal-safe.
  void stop();

  struct State;  // the server's internals, in server.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_SERVER_H_
