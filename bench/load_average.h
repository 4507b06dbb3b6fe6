// The machine's load average, printed beside every figure a benchmark takes: a wall time means
// little without it.
#ifndef OSTRIVANE_BENCH_LOAD_AVERAGE_H_
#define OSTRIVANE_BENCH_LOAD_AVERAGE_H_

#include <fstream>
#include <string>

namespace ostrivane::bench {

// "load <1 minute> <5 minutes>", from /proc/loadavg.
inline std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five;
  loadavg >> one >> five;
  return "load " + one + " " + five;
}

}  // namespace ostrivane::bench

#endif  // OSTRIVANE_BENCH_LOAD_AVERAGE_H_
