// The exact answer to a search by meaning, computed without the store's index: a brute-force
// float scan of every window read straight from the database file, records ranked by their best
// window as tests/support/nearest_reference.h ranks them.
#ifndef OSTRIVANE_BENCH_EXACT_REFERENCE_H_
#define OSTRIVANE_BENCH_EXACT_REFERENCE_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrivane::bench {

inline constexpr std::size_t SAMPLE_EVERY = 64;

// What the scan found for one query.
struct ExactAnswer {
  // The `n` nearest records (their ids and distances, 1 - the largest dot product of the query
  // with one of their windows, computed in float), nearest first, ties in record order.
  std::vector<std::pair<std::string, double>> nearest;
  // The distance of each record asked for in `wanted` (see exact_nearest()).
  std::unordered_map<std::string, double> wanted;
  // The distances of every SAMPLE_EVERY-th record, in record order: how far a typical one is.
  std::vector<double> sampled;
};

// Scans every window of the collection "chat_history" in the database file `database` (records'
// `embedding` column, `dimension` floats a window) once, for all `queries` (row after row, each
// `dimension` floats) at once, with `threads` threads, and returns each query's ExactAnswer with
// the distances of the records wanted[q] too. Reads the file only (opened read-only). Throws
// std::runtime_error when the database cannot be read or a blob is not a whole number of windows.
// O(Q·W·d) arithmetic, through OpenBLAS's sgemm on blocks of windows; memory O(Q·block).
std::vector<ExactAnswer> exact_nearest(const std::filesystem::path& database,
                                       const std::vector<float>& queries, std::size_t dimension,
                                       std::size_t n,
                                       const std::vector<std::vector<std::string>>& wanted,
                                       unsigned threads);

}  // namespace ostrivane::bench

#endif  // OSTRIVANE_BENCH_EXACT_REFERENCE_H_
