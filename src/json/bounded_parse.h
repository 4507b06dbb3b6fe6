// Parsing of JSON text that comes from outside the program (request bodies, export files,
// protocol messages), in time proportional to its size whatever its shape, and with bounded
// nesting.
#ifndef OSTRIVANE_JSON_BOUNDED_PARSE_H_
#define OSTRIVANE_JSON_BOUNDED_PARSE_H_

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrivane {

// Text that opens more arrays and objects inside one another than parse_bounded_json allows.
class JsonNestedTooDeep : public std::runtime_error {
 public:
  explicit JsonNestedTooDeep(int max_depth);
};

// Parses `text` as one JSON value (RFC 8259: nothing but whitespace around it) into a Json, which
// is nlohmann::json or nlohmann::ordered_json; the value is what Json::parse(text) would give.
//
// Leniency: a lone surrogate escape inside a string ("\ud83d" without its pair, as in a text cut
// in the middle of an emoji) reads as U+FFFD, the replacement character. Invalid UTF-8 is refused.
//
// Refusals: throws JsonNestedTooDeep at the first array or object that would lie inside
// `max_depth` others, without reading further, so neither the parse nor the destruction of its
// value recurses deeper; throws nlohmann::json::parse_error for text that is not JSON (its `byte`
// counts from the start of `text`, which the repair of surrogates leaves in place), and
// nlohmann::json::out_of_range for a number beyond the range of a double.
//
// Cost: memory linear in the size of `text`, and time too but for a factor of log m for an object
// of m members, whose names are ordered once to find repeated ones (a repeated name keeps its last
// value, in an ordered_json at the place of its first). Thread-safe (no shared state).
template <class Json>
Json parse_bounded_json(std::string_view text, int max_depth);

extern template nlohmann::json parse_bounded_json<nlohmann::json>(std::string_view, int);
extern template nlohmann::ordered_json parse_bounded_json<nlohmann::ordered_json>(std::string_view,
                                                                                   int);

}  // namespace ostrivane

#endif  // OSTRIVANE_JSON_BOUNDED_PARSE_H_
