#include "nearest_rows.h"

#include <algorithm>
#include <array>

namespace ostrivane::vectorstore {
namespace {

// Dot products are taken in blocks of rows so that the selection below works
// on a small buffer that stays in the first-level cache.
constexpr std::size_t kBlockRows = 256;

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
  constexpr std::size_t kLanes = 16;
  const std::size_t whole = columns / kLanes * kLanes;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = matrix + r * columns;
    std::array<float, kLanes> lanes{};
    for (std::size_t j = 0; j < whole; j += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) lanes[k] += row[j + k] * query[j + k];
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

}  // namespace

std::vector<RowDistance> nearest_rows(std::span<const float> matrix, std::span<const float> query,
                                      std::int64_t n) {
  const std::size_t columns = query.size();
  const std::size_t rows = columns == 0 ? 0 : matrix.size() / columns;
  if (n <= 0 || rows == 0) return {};
  const std::size_t keep = std::min(rows, static_cast<std::size_t>(n));

  // A heap of the `keep` nearest rows so far, the farthest on top. Rows are
  // scanned in ascending order, so a later row at the same distance as the
  // top is never nearer and only a strictly larger dot product gets in.
  std::vector<Candidate> heap;
  heap.reserve(keep);
  std::array<float, kBlockRows> dots;
  for (std::size_t first = 0; first < rows; first += kBlockRows) {
    const std::size_t count = std::min(kBlockRows, rows - first);
    dot_rows(matrix.data() + first * columns, count, query.data(), columns, dots.data());
    for (std::size_t i = 0; i < count; ++i) {
      if (heap.size() < keep) {
        heap.push_back({dots[i], first + i});
        std::push_heap(heap.begin(), heap.end(), nearer);
      } else if (dots[i] > heap.front().dot) {
        std::pop_heap(heap.begin(), heap.end(), nearer);
        heap.back() = {dots[i], first + i};
        std::push_heap(heap.begin(), heap.end(), nearer);
      }
    }
  }
  std::sort_heap(heap.begin(), heap.end(), nearer);

  std::vector<RowDistance> nearest;
  nearest.reserve(heap.size());
  for (const auto& candidate : heap) {
    nearest.push_back({candidate.row, 1.0 - static_cast<double>(candidate.dot)});
  }
  return nearest;
}

}  // namespace ostrivane::vectorstore
