#include "vectorstore/index/nearest_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace ostrivane::vectorstore {
namespace {

// Values that are multiples of 1/4 with few columns make every dot product
// exact in float, so the expected ranking is exact too, ties included (and
// with so few distinct values, ties are everywhere).
std::vector<float> quarters(std::size_t count, std::mt19937& random) {
  std::uniform_int_distribution<int> value(-4, 4);
  std::vector<float> values(count);
  for (auto& v : values) v = static_cast<float>(value(random)) / 4.0f;
  return values;
}

std::vector<RowDistance> ranked_one_by_one(const std::vector<float>& matrix,
                                           const std::vector<float>& query, std::int64_t n) {
  const std::size_t columns = query.size();
  std::vector<RowDistance> all;
  for (std::size_t row = 0; row < matrix.size() / columns; ++row) {
    double dot = 0.0;
    for (std::size_t j = 0; j < columns; ++j) dot += matrix[row * columns + j] * query[j];
    all.push_back({row, 1.0 - dot});
  }
  std::stable_sort(all.begin(), all.end(), [](const RowDistance& a, const RowDistance& b) {
    return a.distance < b.distance;
  });
  all.resize(std::min<std::size_t>(all.size(), static_cast<std::size_t>(std::max<std::int64_t>(n, 0))));
  return all;
}

TEST(NearestRowsTest, MatchesAFullSortWithTiesInRowOrder) {
  const struct {
    std::size_t rows;
    std::size_t columns;
  } shapes[] = {{0, 4}, {1, 1}, {300, 16}, {1000, 19}, {70000, 3}, {100003, 33}};
  std::mt19937 random(11);
  for (const auto& shape : shapes) {
    const auto matrix = quarters(shape.rows * shape.columns, random);
    const auto query = quarters(shape.columns, random);
    for (const std::int64_t n : {-1, 0, 1, 7, 100, static_cast<int>(shape.rows) + 5}) {
      const auto found = nearest_rows(matrix, query, n);
      const auto expected = ranked_one_by_one(matrix, query, n);
      ASSERT_EQ(found.size(), expected.size()) << shape.rows << "x" << shape.columns << " n " << n;
      for (std::size_t i = 0; i < found.size(); ++i) {
        ASSERT_EQ(found[i].row, expected[i].row) << shape.rows << "x" << shape.columns << " n " << n
                                                 << " rank " << i;
        ASSERT_EQ(found[i].distance, expected[i].distance);
      }
    }
  }
}

}  // namespace
}  // namespace ostrivane::vectorstore
