#include "service_client/service_client.h"

#include <httplib.h>

namespace ostrivane::client {
namespace {

constexpr time_t CONNECT_SECONDS = 3;

// The body of `result` when it is an answer of 200; else the failure it is.
std::string checked(httplib::Result result, std::uint16_t port) {
  if (!result) {
    if (result.error() == httplib::Error::Connection) {
      throw ServiceDown(port, httplib::to_string(result.error()));
    }
    throw ServiceFailed(ServiceFailed::Fault::BROKE_OFF, httplib::to_string(result.error()));
  }
  if (result->status != 200) throw ServiceRefused(result->status, result->body);
  return std::move(result->body);
}

}  // namespace

ServiceClient::ServiceClient(std::uint16_t port, std::chrono::seconds patience)
    : port_(port), client_(std::make_unique<httplib::Client>(SERVICE_HOST, port)) {
  client_->set_keep_alive(true);
  // A request goes out in two writes (head, body): without this, Nagle holds the body back until
  // the service acknowledges the head, which it delays.
  client_->set_tcp_nodelay(true);
  client_->set_connection_timeout(CONNECT_SECONDS, 0);
  client_->set_read_timeout(patience);
  client_->set_write_timeout(patience);
}

ServiceClient::~ServiceClient() = default;

std::string ServiceClient::get(const std::string& path) {
  return checked(client_->Get(path), port_);
}

std::string ServiceClient::post(const std::string& path, const nlohmann::json& body) {
  return checked(client_->Post(path, body.dump(), "application/json"), port_);
}

bool ServiceClient::stream(const std::string& path,
                           const std::function<bool(std::string_view)>& sink) {
  int status = 0;
  std::string refusal;  // the body of an answer other than 200, which is short
  bool sink_stopped = false;
  httplib::Result result = client_->Get(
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
  if (sink_stopped) return false;
  if (result && status != 200) throw ServiceRefused(status, refusal);
  checked(std::move(result), port_);
  return true;
}

nlohmann::json parse_answer(const std::string& body) {
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) {
    throw ServiceFailed(ServiceFailed::Fault::UNREADABLE, "answered with a body that is not JSON");
  }
  return answer;
}

}  // namespace ostrivane::client
