#include "base/parallel_parts.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/usable_cores.h"

namespace ostrivane::vectorstore {

void run_in_parts(std::size_t items, std::size_t work, std::size_t work_per_part,
                  const std::function<void(std::size_t first, std::size_t last)>& part) {
  const std::size_t cores = usable_cores();
  const std::size_t parts = std::clamp<std::size_t>(work / std::max<std::size_t>(1, work_per_part),
                                                    1, cores);
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < parts; ++i) {
    helpers.emplace_back([&, i] { part(items * i / parts, items * (i + 1) / parts); });
  }
  part(0, items / parts);
}

}  // namespace ostrivane::vectorstore
