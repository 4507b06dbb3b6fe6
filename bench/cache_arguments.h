// The command line shared by the benchmarks that keep generated stores in a cache directory.
#ifndef OSTRIVANE_BENCH_CACHE_ARGUMENTS_H_
#define OSTRIVANE_BENCH_CACHE_ARGUMENTS_H_

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrivane::bench {

struct CacheArguments {
  std::filesystem::path cache;          // --cache DIR, else $OSTRIVANE_BENCH_CACHE, else /var/tmp/ostrivane-bench
  unsigned threads = 8;                 // --threads T: those that embed, generate and scan
  std::vector<std::string> positional;  // the other arguments, in order
};

// Reads --cache DIR and --threads T anywhere among the arguments. Throws std::invalid_argument
// or std::out_of_range when T is not a number.
inline CacheArguments parse_cache_arguments(int argc, char** argv) {
  CacheArguments out;
  const char* from_environment = std::getenv("OSTRIVANE_BENCH_CACHE");
  out.cache = from_environment && *from_environment ? from_environment : "/var/tmp/ostrivane-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cache" && i + 1 < argc) {
      out.cache = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      out.threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      out.positional.push_back(arg);
    }
  }
  return out;
}

}  // namespace ostrivane::bench

#endif  // OSTRIVANE_BENCH_CACHE_ARGUMENTS_H_
