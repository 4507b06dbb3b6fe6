// How many cores this process may run its threads on.

#ifndef OSTRIVANE_BASE_USABLE_CORES_H_
#define OSTRIVANE_BASE_USABLE_CORES_H_

#include <cstddef>

namespace ostrivane {

// The processors of this process's CPU affinity mask, as nproc counts them,
// or else the machine's; at least 1. A service bound to some cores
// (taskset, a systemd unit's CPUAffinity=, a container's cpuset) thus splits
// its work into as many parts as it can run at once, not one per processor
// of the machine. Read once, on the first call; thread-safe.
std::size_t usable_cores();

}  // namespace ostrivane

#endif  // OSTRIVANE_BASE_USABLE_CORES_H_
