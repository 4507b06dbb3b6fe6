#include "importer/json_members.h"

namespace ostrivane::importer {

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const nlohmann::json& object, const char* name) {
  const nlohmann::json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace ostrivane::importer
