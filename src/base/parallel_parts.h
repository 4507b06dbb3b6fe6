// Splitting a scan among the cores this process may use (usable_cores()).

#ifndef OSTRIVANE_BASE_PARALLEL_PARTS_H_
#define OSTRIVANE_BASE_PARALLEL_PARTS_H_

#include <cstddef>
#include <functional>

namespace ostrivane::vectorstore {

// Calls part(first, last) for consecutive ranges covering [0, items), one
// range per thread (this one among them), as many ranges as usable_cores()
// but no more than work / work_per_part, at least one; returns when all are
// done. The ranges are disjoint, so `part` may write to its own
// range of a shared array without a lock. Throws std::system_error when a
// thread cannot be started.
void run_in_parts(std::size_t items, std::size_t work, std::size_t work_per_part,
                  const std::function<void(std::size_t first, std::size_t last)>& part);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_BASE_PARALLEL_PARTS_H_
