// The windows of one record in every form a tier of search keeps, made
// ready before a write so that putting them in the index allocates nothing:
// their codes, which every index keeps, and their halves, which only the
// exact tier needs.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_RECORD_WINDOWS_H_
#define OSTRIVANE_VECTORSTORE_INDEX_RECORD_WINDOWS_H_

#include <cstddef>
#include <optional>
#include <span>

#include "vectorstore/index/half_windows.h"
#include "vectorstore/index/window_codes.h"

namespace ostrivane::vectorstore {

struct RecordWindows {
  std::optional<HalfWindows> halves;
  WindowCodes codes;

  // Both forms of `windows`, a non-zero multiple of `dimension` finite
  // floats. Throws std::bad_alloc.
  static RecordWindows of(std::span<const float> windows, std::size_t dimension) {
    return {HalfWindows(windows, dimension), WindowCodes(windows, dimension)};
  }
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_RECORD_WINDOWS_H_
