// Lengths and cuts of UTF-8 text counted in Unicode code points rather than bytes.
#ifndef OSTRIVANE_BASE_CODE_POINTS_H_
#define OSTRIVANE_BASE_CODE_POINTS_H_

#include <cstddef>
#include <string_view>

namespace ostrivane {

// The number of code points in `text`, which must be valid UTF-8 (every byte that does not
// continue a sequence starts one). O(bytes).
std::size_t count_code_points(std::string_view text);

// The first `n` code points of `text` (all of it when it has fewer), a view into `text`.
// `text` must be valid UTF-8. O(bytes of the result).
std::string_view first_code_points(std::string_view text, std::size_t n);

}  // namespace ostrivane

#endif  // OSTRIVANE_BASE_CODE_POINTS_H_
