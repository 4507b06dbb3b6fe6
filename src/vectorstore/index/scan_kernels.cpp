/*
 * Finds a kernel by name and stores its place atomically; an unknown name throws and leaves the
 * choice as it was.
 */
#include "vectorstore/index/scan_kernels.h"

#include <stdexcept>

namespace ostrivane::vectorstore {

void ScanKernels::use(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      chosen_.store(i, std::memory_order_relaxed);
      return;
    }
  }
  throw std::invalid_argument("no scan kernel " + std::string(name) + " on this processor");
}

}  // namespace ostrivane::vectorstore
