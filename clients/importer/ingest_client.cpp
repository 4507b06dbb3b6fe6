#include "importer/ingest_client.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "importer/json_members.h"
#include "service_client/chat_answers.h"

namespace ostrivane::importer {
namespace {

using nlohmann::json;

// Embedding a long conversation takes the service a while; a stalled one should not hang forever.
constexpr std::chrono::seconds INGEST_PATIENCE{300};

std::string refusal_reason(const json& detail) {
  if (detail.is_array() && !detail.empty()) {
    const std::string message = text_member(detail.front(), "msg");
    if (!message.empty()) return "refused by the service: " + message;
  }
  return "refused by the service";
}

}  // namespace

IngestClient::IngestClient(std::uint16_t port)
    : address_(std::string(client::SERVICE_HOST) + ":" + std::to_string(port)),
      service_(port, INGEST_PATIENCE) {}

std::optional<std::string> IngestClient::problem() {
  const std::string not_running =
      "the Ostrivane service is not running on " + address_ + " (start it with tools/run serve): ";
  const std::string another = "the program answering on " + address_ + " is not the Ostrivane service";
  try {
    const json answer = json::parse(service_.get("/"), nullptr, false);
    if (text_member(answer, "service") != "Ostrivane") return another;
    return std::nullopt;
  } catch (const client::ServiceDown& down) {
    return not_running + down.cause();
  } catch (const client::ServiceFailed& failure) {
    return not_running + failure.detail();
  } catch (const client::ServiceRefused&) {
    return another;
  }
}

IngestResult IngestClient::send(const ChatLog& conversation) {
  json body = client::ingest_body(conversation);
  // An undated conversation is dated now, as a capture is; sending the date asks the service to
  // say whether it added, updated or kept the conversation.
  if (!conversation.timestamp) {
    body["timestamp"] =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  const std::string lost = "lost the connection to the service on " + address_ + ": ";
  std::string answered;
  try {
    answered = service_.post("/ingest", body);
  } catch (const client::ServiceDown& down) {
    return {Outcome::LOST, lost + down.cause()};
  } catch (const client::ServiceFailed& failure) {
    return {Outcome::LOST, lost + failure.detail()};
  } catch (const client::ServiceRefused& refusal) {
    if (refusal.status() == 422) return {Outcome::SKIPPED, refusal_reason(refusal.detail())};
    return {Outcome::SKIPPED, "the service answered HTTP " + std::to_string(refusal.status())};
  }
  const json answer = json::parse(answered, nullptr, false);
  const std::string status = text_member(answer, "status");
  if (status == "error") {
    return {Outcome::SKIPPED, "the service could not store it: " + text_member(answer, "message")};
  }
  if (status == "skipped") return {Outcome::FORGOTTEN, {}};
  if (status != "stored") return {Outcome::SKIPPED, "the service gave an unknown answer"};
  const std::string outcome = text_member(answer, "outcome");
  if (outcome == "updated") return {Outcome::UPDATED, {}};
  if (outcome == "merged") return {Outcome::MERGED, {}};
  if (outcome == "kept") return {Outcome::KEPT, {}};
  if (outcome == "unchanged") return {Outcome::UNCHANGED, {}};
  return {Outcome::IMPORTED, {}};
}

}  // namespace ostrivane::importer
