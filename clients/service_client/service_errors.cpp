#include "service_client/service_errors.h"

#include "service_client/service_client.h"

namespace ostrivane::client {
namespace {

using nlohmann::json;

json detail_of(const std::string& body) {
  const json answer = json::parse(body, nullptr, false);
  if (answer.is_object()) {
    if (const auto detail = answer.find("detail"); detail != answer.end()) return *detail;
  }
  return nullptr;
}

std::string reason_of(int status, const std::string& body) {
  const json answer = json::parse(body, nullptr, false);
  if (answer.is_object() && answer.contains("detail")) {
    const json& detail = answer["detail"];
    return detail.is_string() ? detail.get<std::string>() : detail.dump();
  }
  return "HTTP status " + std::to_string(status);
}

}  // namespace

ServiceDown::ServiceDown(std::uint16_t port, std::string cause)
    : std::runtime_error("nothing answers on " + std::string(SERVICE_HOST) + ":" +
                         std::to_string(port) + ": " + cause),
      port_(port),
      cause_(std::move(cause)) {}

ServiceRefused::ServiceRefused(int status, const std::string& body)
    : std::runtime_error("the service refused with HTTP status " + std::to_string(status)),
      status_(status),
      detail_(detail_of(body)),
      reason_(reason_of(status, body)) {}

ServiceFailed::ServiceFailed(Fault fault, std::string detail)
    : std::runtime_error(fault == Fault::BROKE_OFF ? "the exchange with the service broke off: " + detail
                                                   : "the service " + detail),
      fault_(fault),
      detail_(std::move(detail)) {}

}  // namespace ostrivane::client
