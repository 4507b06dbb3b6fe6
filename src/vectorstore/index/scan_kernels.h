// The scan kernels of an in-memory index of windows: the variants of its
// inner loop this processor runs (AVX-512 ones, portable C++), each under a
// name, chosen at run time, the fastest first, and the one every index of
// the kind scans with.
//
// Each kind of index keeps one registry for the whole process. Reading the
// kernel in use is thread-safe; choosing one is not to be done while a scan
// runs.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_SCAN_KERNELS_H_
#define OSTRIVANE_VECTORSTORE_INDEX_SCAN_KERNELS_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrivane::vectorstore {

// The names of the kernels and the choice among them: what tests and
// benchmarks see of a registry.
class ScanKernels {
 public:
  ScanKernels(const ScanKernels&) = delete;
  ScanKernels& operator=(const ScanKernels&) = delete;

  // The names of the kernels this processor runs, the fastest (the one in
  // use from the start) first.
  const std::vector<std::string>& names() const { return names_; }

  // Makes every index of the kind scan with the kernel `name`. Throws
  // std::invalid_argument for a name names() does not give.
  void use(std::string_view name);

 protected:
  // `names` (at least one) fastest first.
  explicit ScanKernels(std::vector<std::string> names) : names_(std::move(names)) {}
  ~ScanKernels() = default;

  // The place in names() of the kernel in use.
  std::size_t chosen() const { return chosen_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::string> names_;
  std::atomic<std::size_t> chosen_{0};
};

// The registry of an index whose kernels are values of type Kernel (a
// function pointer, or one with what it needs prepared).
template <typename Kernel>
class KernelRegistry final : public ScanKernels {
 public:
  struct Named {
    std::string name;
    Kernel kernel;
  };

  // The kernels of `runnable` (at least one), fastest first.
  explicit KernelRegistry(std::vector<Named> runnable)
      : ScanKernels(names_of(runnable)), kernels_(kernels_of(runnable)) {}

  // The kernel in use. Thread-safe.
  const Kernel& in_use() const { return kernels_[chosen()]; }

 private:
  static std::vector<std::string> names_of(const std::vector<Named>& runnable) {
    std::vector<std::string> names;
    for (const Named& named : runnable) names.push_back(named.name);
    return names;
  }
  static std::vector<Kernel> kernels_of(const std::vector<Named>& runnable) {
    std::vector<Kernel> kernels;
    for (const Named& named : runnable) kernels.push_back(named.kernel);
    return kernels;
  }

  std::vector<Kernel> kernels_;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_SCAN_KERNELS_H_
