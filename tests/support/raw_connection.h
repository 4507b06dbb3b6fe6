// A raw TCP client for tests of HTTP servers: sends any bytes, reads answers framed by
// Content-Length, and notices when the server closes.
#ifndef OSTRIVANE_TESTS_SUPPORT_RAW_CONNECTION_H_
#define OSTRIVANE_TESTS_SUPPORT_RAW_CONNECTION_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivane::testing {

// One answer as received; header names as sent by the server.
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One client connection over a raw socket to 127.0.0.1:`port`, for tests that need to send
// what no well-behaved client would. Not thread-safe.
class Connection {
 public:
  explicit Connection(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(socket_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  // Sends all of `bytes`; false once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Ends the sending side, as a client that has said all it will.
  void finish_sending() { ::shutdown(socket_, SHUT_WR); }

  // The next final answer (interim ones are skipped), or nullopt when the connection ends first or `timeout` passes.
  std::optional<RawAnswer> answer(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = input_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(deadline)) return std::nullopt;
    }
    RawAnswer answer;
    const std::string head = input_.substr(0, end + 2);
    input_.erase(0, end + 4);
    answer.status = std::stoi(head.substr(9, 3));
    if (answer.status < 200) return this->answer(timeout);  // an interim answer such as 100 Continue
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      const std::size_t line_end = head.find("\r\n", at);
      const std::string line = head.substr(at, line_end - at);
      const std::size_t colon = line.find(':');
      answer.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
      at = line_end + 2;
    }
    const std::size_t length = std::stoul(answer.header("Content-Length"));
    while (input_.size() < length) {
      if (!receive(deadline)) return std::nullopt;
    }
    answer.body = input_.substr(0, length);
    input_.erase(0, length);
    return answer;
  }

  // Whether the server ends the connection (end of stream or reset) within `timeout` (0: has it
  // already); whatever
  // arrives before is kept in `received`.
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (receive(deadline)) {
    }
    return closed_;
  }

  const std::string& received() const { return input_; }

 private:
  // Appends what arrives before `deadline`; false at the end of the stream, an error or the deadline.
  bool receive(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{socket_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    input_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int socket_;
  bool connected_ = false;
  bool closed_ = false;
  std::string input_;
};

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_TESTS_SUPPORT_RAW_CONNECTION_H_
