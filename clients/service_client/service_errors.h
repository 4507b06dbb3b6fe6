// The one set of failures of talking to the service, shared by every client. Each client says
// them in its own words; these carry what it needs to.
#ifndef OSTRIVANE_SERVICE_CLIENT_SERVICE_ERRORS_H_
#define OSTRIVANE_SERVICE_CLIENT_SERVICE_ERRORS_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrivane::client {

// Nothing answers on the service's port: the connection was refused. cause() is the HTTP
// library's own words for it.
class ServiceDown : public std::runtime_error {
 public:
  ServiceDown(std::uint16_t port, std::string cause);
  std::uint16_t port() const { return port_; }
  const std::string& cause() const { return cause_; }

 private:
  std::uint16_t port_;
  std::string cause_;
};

// The service answered with a status other than 200. reason() is its "detail" when that is
// text, the detail as JSON when it is something else, and "HTTP status <status>" when the answer
// has none; detail() is the detail itself, null when there is none.
class ServiceRefused : public std::runtime_error {
 public:
  ServiceRefused(int status, const std::string& body);
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const nlohmann::json& detail() const { return detail_; }

 private:
  int status_;
  nlohmann::json detail_;
  std::string reason_;
};

// The exchange broke off after the connection was made (fault() BROKE_OFF; detail() is the HTTP
// library's words for it), or the service answered with something this client cannot read
// (UNREADABLE; detail() says what, as a phrase whose subject is the service, such as
// "answered with a body that is not JSON").
class ServiceFailed : public std::runtime_error {
 public:
  enum class Fault { BROKE_OFF, UNREADABLE };
  ServiceFailed(Fault fault, std::string detail);
  Fault fault() const { return fault_; }
  const std::string& detail() const { return detail_; }

 private:
  Fault fault_;
  std::string detail_;
};

}  // namespace ostrivane::client

#endif  // OSTRIVANE_SERVICE_CLIENT_SERVICE_ERRORS_H_
