#include "json/bounded_parse.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace ostrivane {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every lone surrogate escape inside a string replaced by "\uFFFD"; `text` itself
// when there is none, else `copy`, which it fills. Escapes keep their length, so the parser's byte
// offsets still point into the text as sent. O(text size).
std::string_view replace_lone_surrogates(std::string_view text, std::string& copy) {
  std::string_view readable = text;
  bool in_string = false;
  for (std::size_t i = 0; i < readable.size(); ++i) {
    const char c = readable[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int unit = escaped_unit(readable, i);
      if (unit < 0) {
        ++i;  // a one-character escape, or a malformed one for the parser to refuse
        continue;
      }
      const bool paired =
          is_high_surrogate(unit) && is_low_surrogate(escaped_unit(readable, i + 6));
      if ((is_high_surrogate(unit) || is_low_surrogate(unit)) && !paired) {
        if (copy.empty()) {
          copy.assign(text);
          readable = copy;
        }
        copy.replace(i + 2, 4, "FFFD");
      }
      i += paired ? 11 : 5;
    }
  }
  return readable;
}

// Builds the value of the SAX events nlohmann's parser reports, keeping each open container on a
// stack of its own until it closes. nlohmann's own builder is not used: with a callback (its way
// of bounding depth) it scans the whole parent at every close, and in an ordered_json it finds
// each member name by a linear search.
template <class Json>
class BoundedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit BoundedBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return add(Json(value)); }
  bool string(string_t& value) { return add(Json(std::move(value))); }
  bool binary(binary_t& value) { return add(Json(std::move(value))); }

  bool start_object(std::size_t) { return open(true); }
  bool key(string_t& name) {
    open_.back().members.emplace_back(std::move(name), nullptr);
    return true;
  }
  bool end_object() {
    std::vector<Member> members = std::move(open_.back().members);
    open_.pop_back();
    return add(Json(object_of(members)));
  }

  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    typename Json::array_t elements = std::move(open_.back().elements);
    open_.pop_back();
    return add(Json(std::move(elements)));
  }

  // Throws what the parser found, as nlohmann's own builder does.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

  Json take() { return std::move(value_); }

 private:
  using Member = std::pair<string_t, Json>;

  struct Container {
    bool object;
    typename Json::array_t elements;
    std::vector<Member> members;
  };

  bool open(bool object) {
    if (open_.size() >= static_cast<std::size_t>(max_depth_)) return false;
    open_.push_back(Container{object, {}, {}});
    return true;
  }

  bool add(Json value) {
    if (open_.empty()) {
      value_ = std::move(value);
    } else if (open_.back().object) {
      open_.back().members.back().second = std::move(value);
    } else {
      open_.back().elements.push_back(std::move(value));
    }
    return true;
  }

  // The members as one object: a repeated name keeps its last value at the place of its first
  // occurrence, as Json::parse keeps it.
  static typename Json::object_t object_of(std::vector<Member>& members) {
    std::vector<std::size_t> by_name(members.size());
    std::iota(by_name.begin(), by_name.end(), std::size_t{0});
    std::stable_sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) {
      return members[a].first < members[b].first;
    });
    std::vector<bool> repeated(members.size(), false);
    std::size_t first = 0;
    for (std::size_t i = 1; i < by_name.size(); ++i) {
      if (members[by_name[i]].first != members[by_name[first]].first) {
        first = i;
        continue;
      }
      members[by_name[first]].second = std::move(members[by_name[i]].second);
      repeated[by_name[i]] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!repeated[i]) {
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
      }
    }
    return typename Json::object_t(std::make_move_iterator(members.begin()),
                                   std::make_move_iterator(members.begin() + kept));
  }

  const int max_depth_;
  std::vector<Container> open_;
  Json value_;
};

}  // namespace

JsonNestedTooDeep::JsonNestedTooDeep(int max_depth)
    : std::runtime_error("JSON nested deeper than " + std::to_string(max_depth) + " levels") {}

template <class Json>
Json parse_bounded_json(std::string_view text, int max_depth) {
  std::string repaired;
  const std::string_view readable = replace_lone_surrogates(text, repaired);
  BoundedBuilder<Json> builder(max_depth);
  // The builder refuses nothing but depth: every other failure is thrown from parse_error.
  if (!Json::sax_parse(readable.begin(), readable.end(), &builder)) {
    throw JsonNestedTooDeep(max_depth);
  }
  return builder.take();
}

template nlohmann::json parse_bounded_json<nlohmann::json>(std::string_view, int);
template nlohmann::ordered_json parse_bounded_json<nlohmann::ordered_json>(std::string_view, int);

}  // namespace ostrivane
