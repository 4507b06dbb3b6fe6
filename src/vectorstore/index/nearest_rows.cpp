#include "vectorstore/index/nearest_rows.h"

#include <algorithm>
#include <array>
#include <thread>

#include "base/usable_cores.h"

namespace ostrivane::vectorstore {
namespace {

// Dot products are taken in blocks of rows so that the selection below works
// on a small buffer that stays in the first-level cache.
constexpr std::size_t BLOCK_ROWS = 256;

// A scan is split among threads only in parts of at least this many rows
// (some milliseconds of work at 384 columns), so that starting a thread
// costs little beside it.
constexpr std::size_t ROWS_PER_PART = 32768;

// Writes the dot product of `query` with each of `rows` rows of `matrix`.
// Sixteen independent partial sums per row give the compiler vector lanes to
// fill without reordering a single floating-point sum, which it may not do by
// itself. On x86-64 a copy built for AVX2 and FMA is chosen at load time when
// the processor has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void dot_rows(const float* matrix, std::size_t rows, const float* query, std::size_t columns,
              float* dots) {
  constexpr std::size_t LANES = 16;
  const std::size_t whole = columns / LANES * LANES;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = matrix + r * columns;
    std::array<float, LANES> lanes{};
    for (std::size_t j = 0; j < whole; j += LANES) {
      for (std::size_t k = 0; k < LANES; ++k) lanes[k] += row[j + k] * query[j + k];
    }
    float dot = 0.0f;
    for (const float lane : lanes) dot += lane;
    for (std::size_t j = whole; j < columns; ++j) dot += row[j] * query[j];
    dots[r] = dot;
  }
}

struct Candidate {
  float dot;
  std::size_t row;
};

// Nearer first; at equal distance the lower row first.
bool nearer(const Candidate& a, const Candidate& b) {
  return a.dot > b.dot || (a.dot == b.dot && a.row < b.row);
}

// Fills `nearest` (reserved for `keep` entries, so that nothing here
// allocates) with the `keep` rows of [first, last) nearest to `query`,
// nearest first.
void nearest_in(const float* matrix, std::size_t columns, const float* query,
                std::size_t first, std::size_t last, std::size_t keep,
                std::vector<Candidate>& nearest) {
  // A heap of the nearest rows so far, the farthest on top. Rows are scanned
  // in ascending order, so a later row at the same distance as the top is
  // never nearer and only a strictly larger dot product gets in.
  std::array<float, BLOCK_ROWS> dots;
  for (std::size_t block = first; block < last; block += BLOCK_ROWS) {
    const std::size_t count = std::min(BLOCK_ROWS, last - block);
    dot_rows(matrix + block * columns, count, query, columns, dots.data());
    for (std::size_t i = 0; i < count; ++i) {
      if (nearest.size() < keep) {
        nearest.push_back({dots[i], block + i});
        std::push_heap(nearest.begin(), nearest.end(), nearer);
      } else if (dots[i] > nearest.front().dot) {
        std::pop_heap(nearest.begin(), nearest.end(), nearer);
        nearest.back() = {dots[i], block + i};
        std::push_heap(nearest.begin(), nearest.end(), nearer);
      }
    }
  }
  std::sort_heap(nearest.begin(), nearest.end(), nearer);
}

}  // namespace

std::vector<RowDistance> nearest_rows(std::span<const float> matrix, std::span<const float> query,
                                      std::int64_t n) {
  const std::size_t columns = query.size();
  const std::size_t rows = columns == 0 ? 0 : matrix.size() / columns;
  if (n <= 0 || rows == 0) return {};
  const std::size_t keep = std::min(rows, static_cast<std::size_t>(n));

  // One core cannot read a large matrix as fast as memory delivers it, so
  // large scans are split among the cores. Every row's dot product is
  // computed the same way in any part, and the merge orders by (distance,
  // row), so the answer does not depend on the split.
  const std::size_t cores = usable_cores();
  const std::size_t parts = std::clamp<std::size_t>(rows / ROWS_PER_PART, 1, cores);
  std::vector<std::vector<Candidate>> found(parts);
  auto search_part = [&](std::size_t part) {
    const std::size_t first = rows * part / parts;
    const std::size_t last = rows * (part + 1) / parts;
    found[part].reserve(std::min(keep, last - first));
    nearest_in(matrix.data(), columns, query.data(), first, last, keep, found[part]);
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(search_part, part);
    search_part(0);
  }

  std::vector<Candidate> merged = std::move(found[0]);
  for (std::size_t part = 1; part < parts; ++part) {
    merged.insert(merged.end(), found[part].begin(), found[part].end());
  }
  std::partial_sort(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(keep),
                    merged.end(), nearer);
  merged.resize(keep);

  std::vector<RowDistance> nearest;
  nearest.reserve(keep);
  for (const auto& candidate : merged) {
    nearest.push_back({candidate.row, 1.0 - static_cast<double>(candidate.dot)});
  }
  return nearest;
}

}  // namespace ostrivane::vectorstore
