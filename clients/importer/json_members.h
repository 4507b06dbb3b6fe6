// Lenient reading of members of parsed export objects, whose shapes vary between export versions.
#ifndef OSTRIVANE_IMPORTER_JSON_MEMBERS_H_
#define OSTRIVANE_IMPORTER_JSON_MEMBERS_H_

#include <string>

#include <nlohmann/json.hpp>

namespace ostrivane::importer {

// The member `name` of `object`, or nullptr when `object` is not an object or lacks it. The
// pointer lives as long as `object`. O(log members).
const nlohmann::json* member(const nlohmann::json& object, const char* name);

// The member `name` when it is text; empty text when it is missing or of another type.
std::string text_member(const nlohmann::json& object, const char* name);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_JSON_MEMBERS_H_
