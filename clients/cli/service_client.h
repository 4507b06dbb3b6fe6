// The running Ostrivane service as the terminal client reaches it: HTTP on 127.0.0.1 at the port
// of the settings.
#ifndef OSTRIVANE_CLI_SERVICE_CLIENT_H_
#define OSTRIVANE_CLI_SERVICE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrivane::cli {

// Nothing answers on the service's port.
class ServiceDown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service answered with a status other than 200. what() is the service's own reason (its
// "detail") when it gave one.
class ServiceRefused : public std::runtime_error {
 public:
  ServiceRefused(int status, const std::string& reason)
      : std::runtime_error(reason), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The exchange broke off, or the service answered with something this client cannot read.
class ServiceFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Requests to the service on SERVICE_HOST:`port`, each on a connection of its own. Every call
// throws ServiceDown when the connection is refused, ServiceRefused for an answer other than 200
// and ServiceFailed when the exchange breaks off. Not thread-safe.
class ServiceClient {
 public:
  explicit ServiceClient(std::uint16_t port) : port_(port) {}

  std::uint16_t port() const { return port_; }

  // The body of the answer to GET `path`, as the service sent it.
  std::string get(const std::string& path) const;

  // The body of the answer to POST `path` with the JSON `body`, as the service sent it.
  std::string post(const std::string& path, const nlohmann::json& body) const;

  // Hands the body of GET `path` to `sink` piece by piece as it arrives, so that an answer of any
  // size takes a bounded amount of memory. `sink` returns false to stop, which throws
  // ServiceFailed. A refusal is thrown before `sink` sees anything.
  void stream(const std::string& path, const std::function<bool(std::string_view)>& sink) const;

 private:
  std::uint16_t port_;
};

// `body` parsed as JSON. Throws ServiceFailed when it is not JSON.
nlohmann::json parse_answer(const std::string& body);

}  // namespace ostrivane::cli

#endif  // OSTRIVANE_CLI_SERVICE_CLIENT_H_
