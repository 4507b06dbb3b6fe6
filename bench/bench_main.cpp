// The main of the benchmarks that embed: OpenBLAS on one thread, as the service runs it.
#include <benchmark/benchmark.h>
#include <cblas.h>

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
