#include "api/requests.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "json/bounded_parse.h"

namespace ostrivane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int MAX_NESTING = 64;

ordered_json problem(ordered_json loc, std::string_view msg, std::string_view type) {
  ordered_json entry;
  entry["loc"] = std::move(loc);
  entry["msg"] = msg;
  entry["type"] = type;
  return entry;
}

[[noreturn]] void refuse(ordered_json loc, std::string_view msg, std::string_view type) {
  throw RequestRefused(ordered_json::array({problem(std::move(loc), msg, type)}));
}

// A decimal integer with an optional sign that fits in 64 bits, or nullopt.
std::optional<std::int64_t> decimal_integer(std::string_view digits) {
  // from_chars takes a leading minus but not a plus.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The body as a JSON object, or RequestRefused.
json parse_object(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    refuse({"body"}, "Field required", "missing");
  }
  json parsed;
  try {
    parsed = parse_bounded_json<json>(body, MAX_NESTING);
  } catch (const json::parse_error& e) {
    refuse({"body", e.byte}, "JSON decode error", "json_invalid");
  } catch (const json::exception&) {
    refuse({"body"}, "JSON decode error", "json_invalid");
  } catch (const JsonNestedTooDeep&) {
    refuse({"body"}, "JSON decode error: nested too deeply", "json_invalid");
  }
  if (!parsed.is_object()) {
    refuse({"body"}, "Input should be a valid dictionary or object to extract fields from",
           "model_attributes_type");
  }
  return parsed;
}

// Reads the fields of one record out of a parsed body, collecting every problem before refusing.
class FieldReader {
 public:
  explicit FieldReader(const json& object) : object_(object) {}

  std::string required_text(const char* name) {
    const auto it = object_.find(name);
    if (it == object_.end()) {
      note(name, "Field required", "missing");
      return {};
    }
    if (!it->is_string()) {
      note(name, "Input should be a valid string", "string_type");
      return {};
    }
    return it->get<std::string>();
  }

  std::optional<std::string> optional_text(const char* name) {
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      note(name, "Input should be a valid string", "string_type");
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  std::int64_t integer(const char* name, std::int64_t fallback) {
    const auto it = object_.find(name);
    if (it == object_.end()) return fallback;
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value);
      }
      note(name, "Input should be an integer that fits in 64 bits", "int_parsing_size");
      return fallback;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // Numbers without a fractional part and texts of decimal digits, as loose clients send them.
    if (it->is_number_float()) {
      const double value = it->get<double>();
      if (std::trunc(value) == value && value >= -0x1p63 && value < 0x1p63) {
        return static_cast<std::int64_t>(value);
      }
    }
    if (it->is_string()) {
      if (const auto value = decimal_integer(it->get_ref<const std::string&>())) return *value;
    }
    note(name, "Input should be a valid integer", "int_type");
    return fallback;
  }

  // A list of texts, or nothing when missing or null.
  std::optional<std::vector<std::string>> optional_text_list(const char* name) {
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    const bool texts = it->is_array() && std::all_of(it->begin(), it->end(), [](const json& item) {
      return item.is_string();
    });
    if (!texts) {
      note(name, "Input should be a valid list of strings", "list_type");
      return std::nullopt;
    }
    return it->get<std::vector<std::string>>();
  }

  // A finite number, or nothing when missing or null.
  std::optional<double> optional_number(const char* name) {
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
      note(name, "Input should be a valid number", "float_type");
      return std::nullopt;
    }
    return it->get<double>();
  }

  // A finite number of seconds from `earliest` to `latest`, or nothing when missing or null.
  std::optional<double> seconds(const char* name, double earliest, double latest) {
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) {
      note(name, "Input should be a valid number", "float_type");
      return std::nullopt;
    }
    const double value = it->get<double>();
    if (!std::isfinite(value) || value < earliest || value > latest) {
      note(name,
           "Input should be a number of seconds since the Unix epoch, from the year 2000 to one "
           "day after now",
           "timestamp_range");
      return std::nullopt;
    }
    return value;
  }

  // The index in `names` of the text it holds, `fallback` when missing or null.
  std::size_t choice(const char* name, std::span<const std::string_view> names,
                     std::size_t fallback) {
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return fallback;
    if (it->is_string()) {
      const auto found = std::find(names.begin(), names.end(), it->get<std::string>());
      if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
    }
    std::string expected = "Input should be";
    for (std::size_t i = 0; i < names.size(); ++i) {
      expected.append(i == 0 ? " '" : i + 1 == names.size() ? " or '" : ", '")
          .append(names[i])
          .append("'");
    }
    note(name, expected, "enum");
    return fallback;
  }

  // Throws RequestRefused when any field had a problem.
  void finish() const {
    if (!problems_.empty()) throw RequestRefused(problems_);
  }

 private:
  void note(const char* name, std::string_view msg, std::string_view type) {
    problems_.push_back(problem({"body", name}, msg, type));
  }

  const json& object_;
  ordered_json problems_ = ordered_json::array();
};

// A query record: one required text field and a `limit` with the record's default.
template <class Query>
Query decode_text_query(std::string_view body, const char* text_name, std::string Query::*text) {
  const json object = parse_object(body);
  FieldReader fields(object);
  Query query;
  query.*text = fields.required_text(text_name);
  query.limit = fields.integer("limit", query.limit);
  fields.finish();
  return query;
}

bool is_chat_id(std::string_view text) {
  constexpr std::size_t LENGTH = 36;
  if (text.size() != LENGTH) return false;
  for (std::size_t i = 0; i < LENGTH; ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace

RequestRefused::RequestRefused(nlohmann::ordered_json detail)
    : std::runtime_error(detail.at(0).at("msg").get<std::string>()), detail_(std::move(detail)) {}

ChatLog decode_chat_log(std::string_view body) {
  const json object = parse_object(body);
  FieldReader fields(object);
  ChatLog log;
  log.platform = fields.required_text("platform");
  log.content = fields.required_text("content");
  log.title = fields.optional_text("title");
  log.url = fields.optional_text("url");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  log.timestamp = fields.seconds("timestamp", MIN_INGEST_TIMESTAMP, now + MAX_INGEST_TIMESTAMP_AHEAD);
  fields.finish();
  return log;
}

SearchQuery decode_search_query(std::string_view body) {
  return decode_text_query(body, "query", &SearchQuery::query);
}

SuggestQuery decode_suggest_query(std::string_view body) {
  return decode_text_query(body, "text", &SuggestQuery::text);
}

ChatSearchQuery decode_chat_search_query(std::string_view body) {
  const json object = parse_object(body);
  FieldReader fields(object);
  ChatSearchQuery query;
  query.query = fields.required_text("query");
  query.limit = fields.integer("limit", query.limit);
  query.platforms = fields.optional_text_list("platforms");
  query.from = fields.optional_number("from");
  query.until = fields.optional_number("until");
  static constexpr std::string_view FLOORS[] = {"related", "strict"};
  query.floor = fields.choice("floor", FLOORS, 0) == 0 ? search::Floor::related
                                                        : search::Floor::strict;
  fields.finish();
  return query;
}

std::vector<ChatDeletion> decode_tombstones(std::string_view body) {
  const json object = parse_object(body);
  const auto list = object.find("tombstones");
  if (list == object.end()) refuse({"body", "tombstones"}, "Field required", "missing");
  if (!list->is_array()) refuse({"body", "tombstones"}, "Input should be a valid list", "list_type");
  if (list->size() > MAX_TOMBSTONES_PER_REQUEST) {
    refuse({"body", "tombstones"},
           "List should have at most " + std::to_string(MAX_TOMBSTONES_PER_REQUEST) + " items",
           "too_long");
  }
  const double latest =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
      MAX_INGEST_TIMESTAMP_AHEAD;
  std::vector<ChatDeletion> deletions;
  ordered_json problems = ordered_json::array();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& entry = (*list)[i];
    const auto note = [&](const char* member, std::string_view msg, std::string_view type) {
      ordered_json loc = {"body", "tombstones", i};
      if (member) loc.push_back(member);
      problems.push_back(problem(std::move(loc), msg, type));
    };
    if (!entry.is_object()) {
      note(nullptr, "Input should be an object with \"digest\" and \"deleted_at\"", "dict_type");
      continue;
    }
    const auto digest = entry.find("digest");
    const bool hex = digest != entry.end() && digest->is_string() &&
                     digest->get_ref<const std::string&>().size() == 64 &&
                     std::all_of(digest->get_ref<const std::string&>().begin(),
                                 digest->get_ref<const std::string&>().end(), [](char c) {
                                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                                 });
    if (!hex) note("digest", "Input should be a SHA-256 digest: 64 lower-case hexadecimal digits", "digest_type");
    const auto at = entry.find("deleted_at");
    const bool timed = at != entry.end() && at->is_number() && std::isfinite(at->get<double>()) &&
                       at->get<double>() >= 0 && at->get<double>() <= latest;
    if (!timed) {
      note("deleted_at", "Input should be a number of seconds since the Unix epoch, up to one day after now",
           "timestamp_range");
    }
    if (hex && timed) deletions.push_back({digest->get<std::string>(), at->get<double>()});
  }
  if (!problems.empty()) throw RequestRefused(problems);
  return deletions;
}

std::int64_t decode_limit_parameter(std::optional<std::string_view> value,
                                    std::int64_t fallback) {
  if (!value) return fallback;
  const auto limit = decimal_integer(*value);
  if (!limit) {
    refuse({"query", "limit"}, "Input should be a valid integer, unable to parse string as an integer",
           "int_parsing");
  }
  return *limit;
}

std::int64_t decode_page_limit(std::optional<std::string_view> value, std::int64_t fallback,
                               std::int64_t most) {
  const std::int64_t limit = decode_limit_parameter(value, fallback);
  if (limit < 1) refuse({"query", "limit"}, "Input should be greater than or equal to 1",
                        "greater_than_equal");
  return std::min(limit, most);
}

std::string decode_chat_id(std::string_view text) {
  if (!is_chat_id(text)) {
    refuse({"path", "id"}, "Input should be a chat id: a UUID in canonical lower-case form",
           "uuid_parsing");
  }
  return std::string(text);
}

std::string encode_chat_position(const ChatPosition& position) {
  char digits[512];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, position.timestamp, std::chars_format::fixed)
          .ptr;
  return std::string(digits, end) + "_" + position.id;
}

std::optional<ChatPosition> decode_chat_position(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto refuse_position = [] {
    refuse({"query", "before"},
           "Input should be the \"next\" value of an earlier page: <timestamp>_<chat id>",
           "value_error");
  };
  const std::size_t separator = text->find('_');
  if (separator == std::string_view::npos) refuse_position();
  const std::string_view number = text->substr(0, separator);
  const std::string_view id = text->substr(separator + 1);
  double timestamp = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(),
                                            timestamp, std::chars_format::fixed);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(timestamp) ||
      !is_chat_id(id)) {
    refuse_position();
  }
  return ChatPosition{timestamp, std::string(id)};
}

}  // namespace ostrivane
