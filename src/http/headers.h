// The header fields of a request or an answer.

#ifndef OSTRIVANE_HTTP_HEADERS_H_
#define OSTRIVANE_HTTP_HEADERS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrivane::http {

// Header fields in the order they were added, names compared without regard to ASCII case.
// A value type; not thread-safe for concurrent writes. Lookups are O(number of fields).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field named `name` with one field holding `value`.
  void set(std::string name, std::string value);
  // Removes every field named `name`.
  void remove(std::string_view name);
  // The value of the first field named `name`, or nullptr. The pointer lives until the next
  // change of these headers.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// True when `a` and `b` are equal ignoring ASCII case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_HEADERS_H_
