#include "http/server.h"

#include <atomic>
#include <chrono>
#include <list>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/answer_bytes.h"
#include "http/body_budget.h"
#include "http/gzip.h"
#include "http/request_reader.h"
#include "http/worker_pool.h"

namespace ostrivane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t READ_CHUNK_BYTES = std::size_t{16} << 10;
// How long a closing connection's unread input is drained, so that the client reads our last
// answer instead of a reset.
constexpr std::chrono::seconds LINGER{2};
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view LAST_RESORT_ANSWER =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class Session;

}  // namespace

struct Server::State {
  State(RequestHandler handle, Refusal refuse, Limits limits)
      : handle(std::move(handle)),
        refuse(std::move(refuse)),
        limits(limits),
        budget(limits.max_bodies_in_flight),
        pool(limits.worker_threads) {}

  void accept(tcp::acceptor& acceptor);
  void begin_stop();
  void session_ended(Session* session);

  const RequestHandler handle;
  const Refusal refuse;
  const Limits limits;
  BodyBudget budget;
  std::unordered_set<Session*> sessions;  // I/O thread only
  bool serving = false;                   // I/O thread only: inside run()
  bool stopping = false;                  // I/O thread only
  bool grace_expired = false;             // I/O thread only
  std::atomic<bool> stop_requested = false;
  std::atomic<std::uint16_t> port = 0;
  asio::io_context io{1};
  std::list<tcp::acceptor> acceptors;  // a list: pending accepts hold references
  asio::steady_timer accept_retry{io};
  asio::steady_timer grace{io};
  WorkerPool pool;  // last: destroyed first, before what its tasks use
};

namespace {

// One connection. Lives in shared_ptrs held by its pending operations and its request's task.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::State& state, tcp::socket socket)
      : state_(state), stream_(std::move(socket)), reader_(state.limits, state.budget) {
    state_.sessions.insert(this);
    boost::system::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    const auto remote = stream_.socket().remote_endpoint(ignored);
    if (!ignored) peer_ = remote.address().to_string();
    local_port_ = stream_.socket().local_endpoint(ignored).port();
  }
  ~Session() { state_.session_ended(this); }

  void start() { guarded([this] { next_request(); }); }

  // Server stopping: a connection waiting for input ends now; one being handled or answered is
  // closed after its answer.
  void stop() {
    if (phase_ == Phase::reading || phase_ == Phase::lingering) close();
  }

 private:
  enum class Phase { reading, handling, writing, lingering, closed };

  // Runs `step`; a failed allocation closes this connection rather than the process.
  template <class Step>
  void guarded(Step step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      close();
    }
  }

  void next_request() {
    phase_ = Phase::reading;
    while (buffer_.size() > 0) {
      std::size_t used = 0;
      const auto data = buffer_.data();
      const auto progress = reader_.consume(
          std::string_view(static_cast<const char*>(data.data()), data.size()), used);
      buffer_.consume(used);
      if (progress == RequestReader::Progress::request) return dispatch();
      if (progress == RequestReader::Progress::refused) {
        return write(refusal_bytes(reader_.refusal_status()), true);
      }
      if (used == 0) break;
    }
    if (reader_.expects_continue() && !continued_) {
      // A client waiting for this before it sends its body. It is tiny and the connection has
      // nothing else unsent, so it goes out at once.
      continued_ = true;
      boost::system::error_code ignored;
      asio::write(stream_.socket(), asio::buffer(CONTINUE), ignored);
    }
    read_more();
  }

  void read_more() {
    if (state_.stopping) return close();
    const auto now = Clock::now();
    if (!reader_.header_complete()) {
      if (buffer_.size() == 0 && !request_started_) {
        stream_.expires_after(state_.limits.idle_timeout);
      } else {
        if (!request_started_) {
          request_started_ = true;
          header_deadline_ = now + state_.limits.header_timeout;
        }
        stream_.expires_at(header_deadline_);
      }
    } else {
      if (!body_started_) {
        body_started_ = true;
        window_start_ = now;
        window_bytes_ = reader_.body_bytes();
      } else if (now - window_start_ >= state_.limits.body_window) {
        if (reader_.body_bytes() - window_bytes_ < state_.limits.min_body_bytes_per_window) {
          return close();
        }
        window_start_ = now;
        window_bytes_ = reader_.body_bytes();
      }
      stream_.expires_after(state_.limits.body_window);
    }
    stream_.async_read_some(buffer_.prepare(READ_CHUNK_BYTES),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              self->guarded([&] {
                                if (error || self->phase_ != Phase::reading) return self->close();
                                self->buffer_.commit(n);
                                // A request is under way from its first byte on.
                                if (n > 0 && !self->request_started_) {
                                  self->request_started_ = true;
                                  self->header_deadline_ = Clock::now() + self->state_.limits.header_timeout;
                                }
                                self->next_request();
                              });
                            });
  }

  void dispatch() {
    auto read = std::make_shared<ReadRequest>(reader_.take());
    request_started_ = false;
    body_started_ = false;
    continued_ = false;
    read->request.peer_address = peer_;
    read->request.local_port = local_port_;
    phase_ = Phase::handling;
    stream_.expires_never();
    Server::State& state = state_;
    state.pool.submit([&state, read, self = shared_from_this()]() mutable {
      std::string bytes;
      bool close = true;
      BodyStream stream;
      try {
        Answer answer = answer_or_refuse([&] { return state.handle(read->request); }, state.refuse);
        const std::string* accept = read->request.headers.find("Accept-Encoding");
        close = !read->keep_alive || state.stop_requested;
        const Delivery delivery{read->request.method == "HEAD", accept && accepts_gzip(*accept), close};
        read.reset();  // the body's memory goes back before the answer is sent
        const bool bodiless = answer.status == 204 || answer.status == 304;
        if (!delivery.head && !bodiless) stream = answer.stream;
        bytes = answer_bytes(std::move(answer), delivery);
      } catch (const std::exception&) {
        read.reset();
        close = true;
        stream = nullptr;
        bytes = last_resort(state);
      }
      asio::post(state.io, [self = std::move(self), bytes = std::move(bytes), close,
                            stream = std::move(stream)]() mutable {
        self->guarded([&] {
          self->body_stream_ = std::move(stream);
          self->write(std::move(bytes), close);
        });
      });
    });
  }

  // The next piece of the streamed answer, made on a worker once the piece before has gone out;
  // each piece gets the whole write deadline, so a slow reader that keeps reading is served.
  void stream_next() {
    Server::State& state = state_;
    state.pool.submit([&state, self = shared_from_this()]() mutable {
      std::string bytes;
      bool more = false;
      bool failed = false;
      try {
        std::string piece;
        more = self->body_stream_(piece);
        bytes = chunk_bytes(piece, !more);
      } catch (...) {
        failed = true;  // the head is gone: all that is left is to cut the answer short
      }
      asio::post(state.io, [self = std::move(self), bytes = std::move(bytes), more, failed]() mutable {
        self->guarded([&] {
          if (failed) return self->close();
          if (!more) self->body_stream_ = nullptr;
          self->write(std::move(bytes), self->close_after_write_);
        });
      });
    });
  }

  static std::string last_resort(Server::State& state) {
    try {
      return answer_bytes(state.refuse(500), {false, false, true});
    } catch (const std::exception&) {
      return std::string(LAST_RESORT_ANSWER);
    }
  }

  std::string refusal_bytes(int status) {
    Answer answer = state_.refuse(status);
    if (status == 503) answer.headers.set("Retry-After", std::to_string(RETRY_AFTER_SECONDS));
    return answer_bytes(std::move(answer), {false, false, true});
  }

  void write(std::string bytes, bool close) {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::writing;
    out_ = std::move(bytes);
    close_after_write_ = close || state_.stopping;
    stream_.expires_after(state_.limits.write_timeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        self->guarded([&] {
                          std::string().swap(self->out_);
                          if (error) return self->close();
                          if (self->body_stream_) {
                            if (self->state_.stopping) return self->close();
                            return self->stream_next();
                          }
                          if (self->close_after_write_) return self->linger();
                          self->next_request();
                        });
                      });
  }

  // Half-closes and drains what the client still sends for a while, then closes.
  void linger() {
    phase_ = Phase::lingering;
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (state_.stopping) return close();
    stream_.expires_after(LINGER);
    buffer_.clear();
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(READ_CHUNK_BYTES),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->guarded([&] {
                                if (error || self->phase_ != Phase::lingering) return self->close();
                                self->drain();
                              });
                            });
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }

  Server::State& state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  RequestReader reader_;
  Phase phase_ = Phase::reading;
  std::string out_;
  BodyStream body_stream_;  // the rest of the answer being written, while it is streamed
  bool close_after_write_ = false;
  bool request_started_ = false;
  Clock::time_point header_deadline_;
  bool body_started_ = false;
  bool continued_ = false;
  Clock::time_point window_start_;
  std::size_t window_bytes_ = 0;
  std::string peer_;
  std::uint16_t local_port_ = 0;
};

}  // namespace

void Server::State::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](boost::system::error_code error, tcp::socket socket) {
    if (stopping || error == asio::error::operation_aborted) return;
    if (error) {  // e.g. out of file descriptors: try again shortly rather than spin
      accept_retry.expires_after(ACCEPT_RETRY);
      accept_retry.async_wait([this, &acceptor](boost::system::error_code wait_error) {
        if (!wait_error && !stopping) accept(acceptor);
      });
      return;
    }
    if (sessions.size() < limits.max_connections) {
      try {
        std::make_shared<Session>(*this, std::move(socket))->start();
      } catch (const std::bad_alloc&) {
      }
    }
    accept(acceptor);
  });
}

void Server::State::begin_stop() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ignored;
  for (tcp::acceptor& acceptor : acceptors) acceptor.close(ignored);
  accept_retry.cancel();
  // Closing cancels operations whose handlers run later, so no session ends inside this loop.
  for (Session* session : sessions) session->stop();
  if (sessions.empty()) return;
  grace.expires_after(limits.stop_grace);
  grace.async_wait([this](boost::system::error_code error) {
    if (error) return;
    grace_expired = true;
    io.stop();
  });
}

void Server::State::session_ended(Session* session) {
  sessions.erase(session);
  if (serving && stopping && sessions.empty()) grace.cancel();
}

Server::Server(RequestHandler handle, Refusal refuse, Limits limits)
    : state_(std::make_unique<State>(std::move(handle), std::move(refuse), limits)) {}

Server::~Server() = default;

std::uint16_t Server::listen(const std::string& address, std::uint16_t port) {
  boost::system::error_code error;
  const auto check = [&error](const char* step) {
    if (error) throw std::system_error(error, step);
  };
  const tcp::endpoint endpoint(asio::ip::make_address(address, error), port);
  check("not an IP address");
  tcp::acceptor acceptor(state_->io);
  acceptor.open(endpoint.protocol(), error);
  check("socket");
  // SO_REUSEADDR only, so that a second server fails to bind instead of sharing the port.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  check("setsockopt");
  acceptor.bind(endpoint, error);
  check("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  check("listen");
  state_->port = acceptor.local_endpoint(error).port();
  check("getsockname");
  state_->acceptors.push_back(std::move(acceptor));
  return state_->port;
}

std::uint16_t Server::port() const { return state_->port; }

bool Server::run() {
  State& state = *state_;
  asio::post(state.io, [&state] {
    state.serving = true;
    if (state.stop_requested) return state.begin_stop();
    for (tcp::acceptor& acceptor : state.acceptors) state.accept(acceptor);
  });
  state.io.run();
  state.serving = false;
  // Without the grace running out, every request was answered (its task is at most returning).
  return !state.grace_expired || state.pool.pending() == 0;
}

void Server::stop() {
  State& state = *state_;
  state.stop_requested = true;
  asio::post(state.io, [&state] {
    if (state.serving) state.begin_stop();
  });
}

}  // namespace ostrivane::http
