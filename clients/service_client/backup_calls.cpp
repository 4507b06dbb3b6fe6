#include "service_client/backup_calls.h"

namespace ostrivane::client {
namespace {

using nlohmann::json;

[[noreturn]] void unreadable(const std::string& what) {
  throw ServiceFailed(ServiceFailed::Fault::UNREADABLE, "answered " + what);
}

const json& member(const json& object, const char* name, const std::string& route) {
  if (!object.is_object() || !object.contains(name)) unreadable(route + " without \"" + name + "\"");
  return object[name];
}

double number(const json& value, const std::string& route) {
  if (!value.is_number()) unreadable(route + " with a time or size that is not a number");
  return value.get<double>();
}

std::optional<double> optional_number(const json& value, const std::string& route) {
  if (value.is_null()) return std::nullopt;
  return number(value, route);
}

std::string text(const json& value, const std::string& route) {
  if (!value.is_string()) unreadable(route + " with a name that is not text");
  return value.get<std::string>();
}

BackupFileState file_state(const json& value, const std::string& route) {
  return {text(member(value, "file", route), route), number(member(value, "written_at", route), route),
          static_cast<std::uint64_t>(number(member(value, "size", route), route))};
}

}  // namespace

BackupState backup_state(ServiceClient& service) {
  const std::string route = "GET /status";
  const json answer = parse_answer(service.get("/status"));
  const json& backups = member(answer, "backups", route);
  BackupState state;
  state.folder = text(member(backups, "folder", route), route);
  const json& scheduled = member(backups, "scheduled", route);
  if (!scheduled.is_boolean()) unreadable(route + " with \"scheduled\" that is not true or false");
  state.scheduled = scheduled.get<bool>();
  state.interval = static_cast<std::int64_t>(number(member(backups, "interval", route), route));
  if (const json& last = member(backups, "last", route); !last.is_null()) state.last = file_state(last, route);
  state.next_due = optional_number(member(backups, "next_due", route), route);
  if (const json& failure = member(backups, "failure", route); !failure.is_null()) {
    state.failed_at = number(member(failure, "at", route), route);
    state.failure = text(member(failure, "message", route), route);
  }
  return state;
}

BackupWritten write_backup(ServiceClient& service) {
  const std::string route = "POST /backups";
  const json answer = parse_answer(service.post("/backups", json::object()));
  const std::string status = text(member(answer, "status", route), route);
  if (status == "written") return {file_state(answer, route), ""};
  return {std::nullopt, text(member(answer, "message", route), route)};
}

std::uint64_t restore_deletions(ServiceClient& service, const std::vector<ChatDeletion>& deletions) {
  const std::string route = "POST /tombstones";
  json list = json::array();
  for (const ChatDeletion& deletion : deletions) {
    list.push_back({{"digest", deletion.digest}, {"deleted_at", deletion.deleted_at}});
  }
  const json answer = parse_answer(service.post("/tombstones", {{"tombstones", std::move(list)}}));
  return static_cast<std::uint64_t>(number(member(answer, "deleted", route), route));
}

}  // namespace ostrivane::client
