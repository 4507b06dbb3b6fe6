#include "connection/service_connection.h"

namespace ostrivane {
namespace {

constexpr time_t CONNECT_SECONDS = 3;
constexpr time_t ANSWER_SECONDS = 120;

}  // namespace

httplib::Client connect_to_service(std::uint16_t port) {
  httplib::Client client(SERVICE_HOST, port);
  client.set_connection_timeout(CONNECT_SECONDS, 0);
  client.set_read_timeout(ANSWER_SECONDS, 0);
  client.set_write_timeout(ANSWER_SECONDS, 0);
  return client;
}

}  // namespace ostrivane
