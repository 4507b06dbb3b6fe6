#include "cli/service_client.h"

#include <httplib.h>

#include "connection/service_connection.h"

namespace ostrivane::cli {
namespace {

using nlohmann::json;

// The service's reason from a refusal's body: its "detail" as text, or the status alone.
std::string reason_of(int status, const std::string& body) {
  const json answer = json::parse(body, nullptr, false);
  if (answer.is_object() && answer.contains("detail")) {
    const json& detail = answer["detail"];
    return detail.is_string() ? detail.get<std::string>() : detail.dump();
  }
  return "HTTP status " + std::to_string(status);
}

std::string checked(const httplib::Result& result, std::uint16_t port) {
  if (!result) {
    if (result.error() == httplib::Error::Connection) {
      throw ServiceDown("Ostrivane is not running on port " + std::to_string(port) +
                        ": start it with tools/run serve");
    }
    throw ServiceFailed("the exchange with the service broke off: " +
                        httplib::to_string(result.error()));
  }
  if (result->status != 200) throw ServiceRefused(result->status, reason_of(result->status, result->body));
  return result->body;
}

}  // namespace

std::string ServiceClient::get(const std::string& path) const {
  return checked(connect_to_service(port_).Get(path), port_);
}

std::string ServiceClient::post(const std::string& path, const json& body) const {
  return checked(connect_to_service(port_).Post(path, body.dump(), "application/json"), port_);
}

void ServiceClient::stream(const std::string& path,
                           const std::function<bool(std::string_view)>& sink) const {
  int status = 0;
  std::string refusal;  // the body of an answer other than 200, which is short
  bool sink_stopped = false;
  const httplib::Result result = connect_to_service(port_).Get(
      path,
      [&](const httplib::Response& response) {
        status = response.status;
        return true;
      },
      [&](const char* data, std::size_t size) {
        if (status != 200) {
          refusal.append(data, size);
          return true;
        }
        sink_stopped = !sink(std::string_view(data, size));
        return !sink_stopped;
      });
  if (sink_stopped) throw ServiceFailed("the answer could not be written out");
  if (result && status != 200) throw ServiceRefused(status, reason_of(status, refusal));
  checked(result, port_);
}

json parse_answer(const std::string& body) {
  json answer = json::parse(body, nullptr, false);
  if (answer.is_discarded()) throw ServiceFailed("the service answered with a body that is not JSON");
  return answer;
}

}  // namespace ostrivane::cli
