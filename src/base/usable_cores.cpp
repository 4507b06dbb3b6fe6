#include "base/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ostrivane {

namespace {

std::size_t count_usable_cores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t usable_cores() {
  static const std::size_t cores = count_usable_cores();
  return cores;
}

}  // namespace ostrivane
