#include "mcp/tools.h"

#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "api/chat_json.h"
#include "importer/export_errors.h"
#include "importer/iso_time.h"
#include "mcp/memory_service.h"
#include "mcp/pages.h"
#include "service_client/chat_answers.h"
#include "service_client/service_client.h"

namespace ostrivane::mcp {

namespace {

constexpr std::int64_t NO_MAXIMUM = std::numeric_limits<std::int64_t>::max();

// One argument of a tool: the source of both its JSON Schema and its checking.
struct Parameter {
  // TIME_FROM and TIME_UNTIL are ISO 8601 texts checked into seconds since the Unix epoch; a bare
  // date stands for its first second as a TIME_FROM and for its last as a TIME_UNTIL, so that a
  // range of days includes both of its ends. Absent, they are null; absent TEXTS are empty.
  enum Type { TEXT, INTEGER, TEXTS, TIME_FROM, TIME_UNTIL };
  const char* name;
  Type type;
  const char* description;
  bool required;
  std::int64_t fallback = 0;  // for an optional integer
  std::int64_t minimum = 1;   // for an integer
  std::int64_t maximum = NO_MAXIMUM;
};

}  // namespace

struct Tool {
  const char* name;
  const char* title;
  const char* description;
  std::vector<Parameter> parameters;
  Json output_schema;
  std::function<Json(const Json& arguments, std::uint16_t port)> run;
};

namespace {

constexpr char DATE_FORMAT[] = "%Y-%m-%dT%H:%M:%SZ";
// 9999-12-31T23:59:59Z, the last second that DATE_FORMAT writes in twenty characters.
constexpr double LAST_DATE = 253402300799.0;
constexpr std::size_t BARE_DATE_LENGTH = sizeof "YYYY-MM-DD" - 1;
constexpr std::int64_t SECONDS_PER_DAY = 86400;

// `timestamp` (seconds since the Unix epoch) as an ISO 8601 date and time in UTC to the second.
// A timestamp the service should never send (negative, too large, not finite) reads as the epoch.
std::string iso_date(double timestamp) {
  const std::time_t seconds =
      std::isfinite(timestamp) && timestamp >= 0 && timestamp <= LAST_DATE
          ? static_cast<std::time_t>(std::floor(timestamp))
          : 0;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, DATE_FORMAT, &parts);
  return text;
}

Json text_schema(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json passage_schema() {
  const auto offset = [](const char* description) {
    return Json{{"type", "integer"}, {"description", description}};
  };
  return Json{
      {"type", {"object", "null"}},
      {"description", "Where in the conversation it matched; null from an older service"},
      {"properties",
       {{"text", text_schema("The matching passage, quoted from the conversation")},
        {"start", offset("Where the passage starts in the conversation's text, in characters "
                         "(code points) from 0")},
        {"end", offset("Where it ends, in characters, exclusive")},
        {"terms", {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"description", "The query's words as they appear in the passage; empty when "
                                   "it matched by meaning alone"}}}}},
      {"required", {"text", "start", "end", "terms"}}};
}

Json entry_schema(bool with_distance) {
  Json properties = {
      {"id",
       {{"type", {"string", "null"}},
        {"description", "Pass to get_conversation to read the whole text; null from an older "
                        "service that gives no ids"}}},
      {"title", text_schema("Title of the conversation")},
      {"platform", text_schema("Chat platform it was held on, e.g. ChatGPT or Claude")},
      {"date", text_schema("When it was last saved, ISO 8601 in UTC")},
      {"url", text_schema("Where it lives on its platform; empty when unknown")},
      {"summary", text_schema("A few of its key sentences")}};
  Json required = {"id", "title", "platform", "date", "url", "summary"};
  if (with_distance) {
    properties["distance"] = {
        {"type", {"number", "null"}},
        {"description", "Cosine distance from the query: 0 is identical in meaning, smaller is "
                        "closer"}};
    properties["passage"] = passage_schema();
    properties["matched"] = {
        {"type", {"string", "null"}},
        {"enum", {"words", "meaning", "both", nullptr}},
        {"description", "How it matched the query: by its words, by meaning, or both"}};
    properties["weak"] = {
        {"type", {"boolean", "null"}},
        {"description", "True when it matched only loosely: related to the query, yet possibly "
                        "not what was asked about"}};
    required.push_back("distance");
    required.push_back("passage");
    required.push_back("matched");
    required.push_back("weak");
  }
  return Json{{"type", "object"}, {"properties", properties}, {"required", required}};
}

Json list_schema(const char* member, bool with_distance) {
  return Json{{"type", "object"},
              {"properties", {{member, {{"type", "array"}, {"items", entry_schema(with_distance)}}}}},
              {"required", {member}}};
}

// search_memory's result: its list, the dates that a date phrase of the query set, and, when some
// platform asked for matches no stored conversation's, which and what to ask for instead.
Json search_schema() {
  Json schema = list_schema("results", true);
  schema["properties"]["dates"] = {
      {"type", "object"},
      {"description", "Present when the query named a time (e.g. \"last week\", \"in March "
                      "2024\") and no from or until was given: the search kept only "
                      "conversations saved in this range, ISO 8601 in UTC, both ends included"},
      {"properties",
       {{"from", text_schema("First moment of the range")},
        {"until", text_schema("Last moment of the range")},
        {"phrase", text_schema("The words of the query that named it")}}},
      {"required", {"from", "until", "phrase"}}};
  const auto names = [](const char* description) {
    return Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
  };
  schema["properties"]["unknown_platforms"] =
      names("Platforms asked for that no stored conversation is from; present only then");
  schema["properties"]["platforms"] =
      names("Every platform the stored conversations are from; present with unknown_platforms");
  schema["properties"]["notice"] =
      text_schema("What to tell the user of unknown_platforms; present with it");
  return schema;
}

// A conversation as recent_conversations lists it; an older service gives no id (empty).
Json entry_json(const ChatResult& chat) {
  return Json{{"id", chat.id.empty() ? Json(nullptr) : Json(chat.id)},
              {"title", chat.title},
              {"platform", chat.platform},
              {"date", iso_date(chat.timestamp)},
              {"url", chat.url},
              {"summary", chat.summary}};
}

// A result as search_memory gives it: the entry, its distance, the passage where it matched and
// how, null from an older service.
Json result_json(const ChatResult& chat, const FoundChat* found) {
  Json object = entry_json(chat);
  object["distance"] = chat.distance ? Json(*chat.distance) : Json(nullptr);
  if (found) {
    const search::Passage& passage = found->passage;
    object["passage"] = {{"text", passage.text},
                         {"start", passage.start},
                         {"end", passage.end},
                         {"terms", passage.terms}};
    object["matched"] = match_kind_name(found->matched);
    object["weak"] = found->weak;
  } else {
    object["passage"] = nullptr;
    object["matched"] = nullptr;
    object["weak"] = nullptr;
  }
  return object;
}

Json results_json(const std::vector<FoundChat>& found) {
  Json list = Json::array();
  for (const FoundChat& result : found) list.push_back(result_json(result.chat, &result));
  return list;
}

Json results_json(const std::vector<ChatResult>& older) {
  Json list = Json::array();
  for (const ChatResult& result : older) list.push_back(result_json(result, nullptr));
  return list;
}

Json run_search_memory(const Json& arguments, std::uint16_t port) {
  SearchFilter filter;
  filter.platforms = arguments.at("platforms").get<std::vector<std::string>>();
  if (const Json& from = arguments.at("from"); !from.is_null()) filter.from = from.get<std::int64_t>();
  if (const Json& until = arguments.at("until"); !until.is_null()) {
    filter.until = until.get<std::int64_t>();
  }
  const SearchAnswer answer = search_conversations(
      port, arguments.at("query").get<std::string>(), arguments.at("limit").get<std::int64_t>(),
      filter);
  Json result{
      {"results", std::visit([](const auto& list) { return results_json(list); }, answer.results)}};
  if (answer.dates) {
    result["dates"] = {{"from", iso_date(answer.dates->from)},
                       {"until", iso_date(answer.dates->until)},
                       {"phrase", answer.dates->phrase},
                       {"as", answer.dates->lift ? "lift" : "filter"}};
  }
  if (answer.unknown_platforms) {
    result["unknown_platforms"] = answer.unknown_platforms->unknown;
    result["platforms"] = answer.unknown_platforms->stored;
    result["notice"] = client::unknown_platforms_sentence(*answer.unknown_platforms);
  }
  return result;
}

Json run_recent_conversations(const Json& arguments, std::uint16_t port) {
  Json list = Json::array();
  for (const ChatResult& chat : recent_conversations(port, arguments.at("limit").get<std::int64_t>())) {
    list.push_back(entry_json(chat));
  }
  return Json{{"conversations", std::move(list)}};
}

// A page the conversation does not have, told to the model as a tool error.
class PageOutOfRange : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json run_get_conversation(const Json& arguments, std::uint16_t port) {
  const ChatResult conversation = read_conversation(port, arguments.at("id").get<std::string>());
  const std::vector<std::string_view> pages = split_pages(conversation.content);
  const auto page = arguments.at("page").get<std::int64_t>();
  if (static_cast<std::uint64_t>(page) > pages.size()) {
    throw PageOutOfRange("Page " + std::to_string(page) + " does not exist: the conversation has " +
                         std::to_string(pages.size()) + (pages.size() == 1 ? " page." : " pages."));
  }
  // A page read alone says whose words it opens with.
  const std::string_view speaker = continued_speakers(pages)[page - 1];
  std::string text = speaker.empty() ? "" : std::string(speaker) + " (continued): ";
  text += pages[page - 1];
  return Json{{"id", conversation.id},
              {"title", conversation.title},
              {"platform", conversation.platform},
              {"date", iso_date(conversation.timestamp)},
              {"url", conversation.url},
              {"summary", conversation.summary},
              {"page", page},
              {"pages", pages.size()},
              {"text", std::move(text)}};
}

Json conversation_schema() {
  return Json{
      {"type", "object"},
      {"properties",
       {{"id", text_schema("Id of the conversation")},
        {"title", text_schema("Title of the conversation")},
        {"platform", text_schema("Chat platform it was held on")},
        {"date", text_schema("When it was last saved, ISO 8601 in UTC")},
        {"url", text_schema("Where it lives on its platform; empty when unknown")},
        {"summary", text_schema("A few of its key sentences")},
        {"page", {{"type", "integer"}, {"description", "The page this text is"}}},
        {"pages", {{"type", "integer"}, {"description", "How many pages the conversation has"}}},
        {"text", text_schema("The conversation's text on this page")}}},
      {"required", {"id", "title", "platform", "date", "url", "summary", "page", "pages", "text"}}};
}

const std::vector<Tool>& tools() {
  static const std::vector<Tool> TOOLS = {
      {"search_memory", "Search past conversations",
       "Search the user's saved conversations with AI chat assistants (ChatGPT, Claude, Gemini "
       "and others) by their words and by meaning. Use it when the user refers to something "
       "worked out or discussed before, or when earlier work on the same topic would help. "
       "Returns the best matches first, each with id, title, platform, date (ISO 8601, UTC), url, "
       "summary, distance (smaller is closer in meaning), passage: the part of the "
       "conversation that matched, quoted, with where it lies in the conversation's text, "
       "matched (words, meaning or both) and weak (true for a loose match, which may not be "
       "what was asked about: judge it by its passage). Everything related to the query comes "
       "back, so an empty answer means nothing stored is about it. "
       "Optionally narrow the search to platforms and to a range of dates. A time named in the "
       "query (today, yesterday, last week, in March 2024, since Monday, 3 days ago...) narrows "
       "it to those days, in the local time zone of the memory's machine, unless from or until "
       "is given; the result's dates then say which. To read a conversation in full, pass its "
       "id to get_conversation.",
       {{"query", Parameter::TEXT,
         "What to look for, in natural language: a topic, a question or a few key words",
         true},
        {"limit", Parameter::INTEGER, "How many conversations to return at most", false, 5, 1,
         MAX_CONVERSATIONS},
        {"platforms", Parameter::TEXTS,
         "Only conversations held on one of these platforms, named as results name them (e.g. "
         "ChatGPT, Claude), whatever the case; absent or empty for all. A name that no stored "
         "conversation has comes back in unknown_platforms, with the stored names in platforms",
         false},
        {"from", Parameter::TIME_FROM,
         "Only conversations last saved at or after this, ISO 8601: a date (2025-03-01, from "
         "its start, UTC) or a date and time (2025-03-01T09:30:00Z)",
         false},
        {"until", Parameter::TIME_UNTIL,
         "Only conversations last saved at or before this, ISO 8601: a date (2025-03-31, to "
         "its end, UTC) or a date and time (2025-03-31T18:00:00Z)",
         false}},
       search_schema(), run_search_memory},
      {"recent_conversations", "List recent conversations",
       "List the conversations most recently saved to the user's memory, newest first, each with "
       "id, title, platform, date (ISO 8601, UTC), url and summary. Use it when the user asks "
       "what they worked on lately or mentions a chat they just had. To read one in full, pass "
       "its id to get_conversation.",
       {{"limit", Parameter::INTEGER, "How many conversations to return at most", false, 5, 1,
         MAX_CONVERSATIONS}},
       list_schema("conversations", false), run_recent_conversations},
      {"get_conversation", "Read a past conversation",
       "Read the full text of one saved conversation, given its id from search_memory or "
       "recent_conversations. A long conversation comes in pages of at most 20,000 characters, "
       "cut between turns or lines where possible (a page that starts inside a turn opens with "
       "its speaker, such as \"Assistant (continued): \"); the result gives the page number and "
       "the number of pages, so ask for a further page only when you need more of it.",
       {{"id", Parameter::TEXT, "The conversation's id", true},
        {"page", Parameter::INTEGER, "Which page to read, from 1", false, 1, 1, NO_MAXIMUM}},
       conversation_schema(), run_get_conversation}};
  return TOOLS;
}

Json input_schema(const Tool& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Parameter& parameter : tool.parameters) {
    Json schema = {{"description", parameter.description}};
    switch (parameter.type) {
      case Parameter::TEXT:
      case Parameter::TIME_FROM:
      case Parameter::TIME_UNTIL:
        schema["type"] = "string";
        schema["minLength"] = 1;
        break;
      case Parameter::TEXTS:
        schema["type"] = "array";
        schema["items"] = {{"type", "string"}, {"minLength", 1}};
        break;
      case Parameter::INTEGER:
        schema["type"] = "integer";
        schema["minimum"] = parameter.minimum;
        if (parameter.maximum != NO_MAXIMUM) schema["maximum"] = parameter.maximum;
        schema["default"] = parameter.fallback;
        break;
    }
    if (parameter.required) {
      required.push_back(parameter.name);
      schema.erase("default");
    }
    properties[parameter.name] = std::move(schema);
  }
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

const char* json_type_name(const Json& value) {
  if (value.is_number_integer()) return "an integer";
  if (value.is_number()) return "a fractional number";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "null";
}

// The whole number `value` holds, or nullopt when it is none or lies beyond 64 bits.
std::optional<std::int64_t> integer_of(const Json& value) {
  // 2^63 as a double: the first value past the signed 64-bit range.
  constexpr double PAST_INT64 = 9223372036854775808.0;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const double number = value.get<double>();
  if (number >= PAST_INT64 || number < -PAST_INT64) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// `text` (a TIME_FROM or TIME_UNTIL argument) as seconds since the Unix epoch.
std::int64_t seconds_of(const std::string& where, const Parameter& parameter,
                        const std::string& text) {
  const bool bare_date = text.size() == BARE_DATE_LENGTH;
  double seconds = 0;
  try {
    seconds = importer::parse_iso_time(bare_date ? text + "T00:00:00Z" : text);
  } catch (const importer::MalformedConversation&) {
    throw InvalidArguments(where + " must be an ISO 8601 date (2025-03-01) or date and time "
                           "(2025-03-01T09:30:00Z), not \"" + text.substr(0, 40) + "\".");
  }
  if (seconds < 0) throw InvalidArguments(where + " must be 1970-01-01 or later.");
  const auto whole = static_cast<std::int64_t>(std::floor(seconds));
  return bare_date && parameter.type == Parameter::TIME_UNTIL ? whole + SECONDS_PER_DAY - 1 : whole;
}

// `value` checked against `parameter`, as the value the tool runs with.
Json checked(const Tool& tool, const Parameter& parameter, const Json& value) {
  const std::string where = std::string(tool.name) + ": argument \"" + parameter.name + "\"";
  if (parameter.type == Parameter::TEXTS) {
    if (!value.is_array()) {
      throw InvalidArguments(where + " must be an array of strings, not " + json_type_name(value) +
                             ".");
    }
    for (const Json& item : value) {
      if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
        throw InvalidArguments(where + " must hold only non-empty strings.");
      }
    }
    return value;
  }
  if (parameter.type != Parameter::INTEGER) {
    if (!value.is_string()) {
      throw InvalidArguments(where + " must be a string, not " + json_type_name(value) + ".");
    }
    if (value.get_ref<const std::string&>().empty()) {
      throw InvalidArguments(where + " must not be empty.");
    }
    if (parameter.type == Parameter::TEXT) return value;
    return seconds_of(where, parameter, value.get<std::string>());
  }
  // JSON Schema counts 3.0 as an integer; anything fractional is refused.
  if (!value.is_number() ||
      (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>())) {
    throw InvalidArguments(where + " must be an integer, not " + json_type_name(value) + ".");
  }
  const std::optional<std::int64_t> number = integer_of(value);
  if (!number || *number < parameter.minimum || *number > parameter.maximum) {
    throw InvalidArguments(
        where + (parameter.maximum == NO_MAXIMUM
                     ? " must be at least " + std::to_string(parameter.minimum)
                     : " must be between " + std::to_string(parameter.minimum) + " and " +
                           std::to_string(parameter.maximum)) +
        ".");
  }
  return *number;
}

std::string parameter_names(const Tool& tool) {
  std::string names;
  for (const Parameter& parameter : tool.parameters) {
    names += names.empty() ? "" : ", ";
    names += parameter.name;
  }
  return names;
}

Json checked_arguments(const Tool& tool, const Json& arguments) {
  for (const auto& [name, value] : arguments.items()) {
    bool known = false;
    for (const Parameter& parameter : tool.parameters) known = known || name == parameter.name;
    if (!known) {
      throw InvalidArguments(std::string(tool.name) + " has no argument \"" + name +
                             "\"; its arguments are " + parameter_names(tool) + ".");
    }
  }
  Json values = Json::object();
  for (const Parameter& parameter : tool.parameters) {
    const auto value = arguments.find(parameter.name);
    if (value == arguments.end() || value->is_null()) {
      if (parameter.required) {
        throw InvalidArguments(std::string(tool.name) + ": argument \"" + parameter.name +
                               "\" is required.");
      }
      values[parameter.name] = parameter.type == Parameter::INTEGER ? Json(parameter.fallback)
                               : parameter.type == Parameter::TEXTS  ? Json::array()
                                                                     : Json(nullptr);
    } else {
      values[parameter.name] = checked(tool, parameter, *value);
    }
  }
  return values;
}

}  // namespace

Json tool_list() {
  Json list = Json::array();
  for (const Tool& tool : tools()) {
    list.push_back({{"name", tool.name},
                    {"title", tool.title},
                    {"description", tool.description},
                    {"inputSchema", input_schema(tool)},
                    {"outputSchema", tool.output_schema},
                    {"annotations",
                     {{"readOnlyHint", true},
                      {"destructiveHint", false},
                      {"idempotentHint", true},
                      {"openWorldHint", false}}}});
  }
  return list;
}

ToolCall read_tool_call(const Json& params) {
  if (!params.is_object()) throw ProtocolError(INVALID_PARAMS, "Invalid params: expected an object");
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    throw ProtocolError(INVALID_PARAMS, "Invalid params: \"name\" must be the tool's name");
  }
  const Tool* tool = nullptr;
  for (const Tool& candidate : tools()) {
    if (*name == candidate.name) tool = &candidate;
  }
  if (!tool) throw ProtocolError(INVALID_PARAMS, "Unknown tool: " + name->get<std::string>());
  const auto arguments = params.find("arguments");
  if (arguments == params.end() || arguments->is_null()) {
    return ToolCall{tool, checked_arguments(*tool, Json::object())};
  }
  if (!arguments->is_object()) {
    throw ProtocolError(INVALID_PARAMS, "Invalid params: \"arguments\" must be an object");
  }
  return ToolCall{tool, checked_arguments(*tool, *arguments)};
}

Json tool_error(const std::string& message) {
  return Json{{"content", {{{"type", "text"}, {"text", message}}}}, {"isError", true}};
}

Json run_tool(const ToolCall& call, std::uint16_t port) {
  try {
    Json structured = call.tool->run(call.arguments, port);
    const std::string text = serialize(structured);
    return Json{{"content", {{{"type", "text"}, {"text", text}}}},
                {"structuredContent", std::move(structured)},
                {"isError", false}};
  } catch (const client::ServiceDown& down) {
    return tool_error("The Ostrivane memory service is not running on " +
                      std::string(client::SERVICE_HOST) + ":" + std::to_string(down.port()) +
                      ". Start it with `tools/run serve` in the Ostrivane checkout (it keeps "
                      "running in that terminal), then try again.");
  } catch (const client::ServiceRefused& refusal) {
    return tool_error("The Ostrivane memory service answered with HTTP status " +
                      std::to_string(refusal.status()));
  } catch (const client::ServiceFailed& failure) {
    return tool_error(failure.fault() == client::ServiceFailed::Fault::BROKE_OFF
                          ? "The Ostrivane memory service did not answer: " + failure.detail()
                          : "The Ostrivane memory service " + failure.detail());
  } catch (const ConversationNotFound& e) {
    return tool_error(std::string(e.what()) +
                      ". Ids come from search_memory and recent_conversations.");
  } catch (const PageOutOfRange& e) {
    return tool_error(e.what());
  }
}

}  // namespace ostrivane::mcp
