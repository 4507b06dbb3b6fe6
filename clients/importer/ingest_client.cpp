#include "importer/ingest_client.h"

#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "importer/json_members.h"

namespace ostrivane::importer {
namespace {

using nlohmann::json;

// Embedding a long conversation takes the service a while; a stalled one should not hang forever.
constexpr time_t READ_TIMEOUT_SECONDS = 300;

std::string refusal_reason(const json& answer) {
  const json* detail = member(answer, "detail");
  if (detail && detail->is_array() && !detail->empty()) {
    const std::string message = text_member(detail->front(), "msg");
    if (!message.empty()) return "refused by the service: " + message;
  }
  return "refused by the service";
}

}  // namespace

IngestClient::IngestClient(const std::string& host, int port)
    : address_(host + ":" + std::to_string(port)), client_(std::make_unique<httplib::Client>(host, port)) {
  client_->set_keep_alive(true);
  // A request goes out in two writes (head, body): without this, Nagle holds the body back until
  // the service acknowledges the head, which it delays, about 40 ms a conversation.
  client_->set_tcp_nodelay(true);
  client_->set_read_timeout(READ_TIMEOUT_SECONDS, 0);
}

IngestClient::~IngestClient() = default;

void IngestClient::check_running() {
  const httplib::Result result = client_->Get("/");
  if (!result) {
    throw ServiceUnreachable("the Ostrivane service is not running on " + address_ +
                             " (start it with tools/run serve): " + httplib::to_string(result.error()));
  }
  const json answer = json::parse(result->body, nullptr, false);
  if (result->status != 200 || text_member(answer, "service") != "Ostrivane") {
    throw ServiceUnreachable("the program answering on " + address_ + " is not the Ostrivane service");
  }
}

IngestResult IngestClient::send(const Conversation& conversation) {
  json body;
  body["platform"] = conversation.platform;
  body["content"] = conversation.content;
  if (conversation.title) body["title"] = *conversation.title;
  if (conversation.url) body["url"] = *conversation.url;
  // An undated conversation is dated now, as a capture is; sending the date asks the service to
  // say whether it added, updated or kept the conversation.
  body["timestamp"] = conversation.timestamp.value_or(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const httplib::Result result = client_->Post("/ingest", body.dump(), "application/json");
  if (!result) {
    throw ServiceUnreachable("lost the connection to the service on " + address_ + ": " +
                             httplib::to_string(result.error()));
  }
  const json answer = json::parse(result->body, nullptr, false);
  if (result->status == 422) return {Outcome::SKIPPED, refusal_reason(answer)};
  if (result->status != 200) {
    return {Outcome::SKIPPED, "the service answered HTTP " + std::to_string(result->status)};
  }
  const std::string status = text_member(answer, "status");
  if (status == "error") {
    return {Outcome::SKIPPED, "the service could not store it: " + text_member(answer, "message")};
  }
  if (status == "skipped") return {Outcome::FORGOTTEN, {}};
  if (status != "stored") return {Outcome::SKIPPED, "the service gave an unknown answer"};
  const std::string outcome = text_member(answer, "outcome");
  if (outcome == "updated") return {Outcome::UPDATED, {}};
  if (outcome == "kept") return {Outcome::KEPT, {}};
  if (outcome == "unchanged") return {Outcome::UNCHANGED, {}};
  return {Outcome::IMPORTED, {}};
}

}  // namespace ostrivane::importer
