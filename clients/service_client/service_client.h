// The one way the clients talk to the running service: HTTP on this machine's loopback at the port
// of the settings, JSON in and out, with the same patience everywhere and the failures of
// service_errors.h.
#ifndef OSTRIVANE_SERVICE_CLIENT_SERVICE_CLIENT_H_
#define OSTRIVANE_SERVICE_CLIENT_SERVICE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service_client/service_errors.h"

namespace httplib {
class Client;
}

namespace ostrivane::client {

inline constexpr char SERVICE_HOST[] = "127.0.0.1";

// How long a client waits for each read and write of an exchange: a search embeds its query,
// which on a loaded machine takes a while, and a streamed export may pause between conversations
// as long.
inline constexpr std::chrono::seconds ANSWER_PATIENCE{120};

// One keep-alive connection to the service on SERVICE_HOST:`port`, made on the first request and
// made again whenever the service closed it, so that the service may be started or stopped
// between requests. Gives up connecting after 3 s. Every request throws ServiceDown when the
// connection is refused, ServiceFailed(BROKE_OFF) when the exchange breaks off or outlasts the
// patience, and ServiceRefused for an answer other than 200. Not thread-safe: use one per thread.
class ServiceClient {
 public:
  // `patience` replaces ANSWER_PATIENCE for a client whose requests take the service longer.
  explicit ServiceClient(std::uint16_t port, std::chrono::seconds patience = ANSWER_PATIENCE);
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  ~ServiceClient();

  std::uint16_t port() const { return port_; }

  // The body of the answer to GET `path`, as the service sent it.
  std::string get(const std::string& path);

  // The body of the answer to POST `path` with the JSON `body`, as the service sent it.
  std::string post(const std::string& path, const nlohmann::json& body);

  // Hands the body of GET `path` to `sink` piece by piece as it arrives, so that an answer of any
  // size takes a bounded amount of memory. `sink` returns false to stop the exchange, and then
  // this returns false; true once the whole body went to `sink`. A refusal is thrown before
  // `sink` sees anything.
  bool stream(const std::string& path, const std::function<bool(std::string_view)>& sink);

 private:
  std::uint16_t port_;
  std::unique_ptr<httplib::Client> client_;
};

// `body` parsed as JSON. Throws ServiceFailed(UNREADABLE) when it is not JSON. O(size of body).
nlohmann::json parse_answer(const std::string& body);

}  // namespace ostrivane::client

#endif  // OSTRIVANE_SERVICE_CLIENT_SERVICE_CLIENT_H_
