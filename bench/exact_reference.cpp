#include "exact_reference.h"

#include <cblas.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "support/nearest_reference.h"

namespace ostrivane::bench {

namespace {

constexpr std::size_t BLOCK_WINDOWS = 32768;

struct Block {
  std::size_t first_record = 0;            // the number of records in the blocks before
  std::vector<float> windows;              // row after row
  std::vector<std::size_t> record_end;     // past the last window of each record
  std::vector<std::string> ids;
};

// Folds the block into each query of [first, last): its nearest records and the wanted ones.
void scan(const Block& block, const std::vector<float>& queries, std::size_t dimension,
          std::size_t first, std::size_t last,
          const std::vector<std::unordered_set<std::string>>& wanted,
          std::vector<testing::NearestRecords>& nearest, std::vector<ExactAnswer>& answers) {
  const std::size_t rows = block.windows.size() / dimension;
  if (rows == 0 || first == last) return;
  std::vector<float> products((last - first) * rows);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(last - first),
              static_cast<int>(rows), static_cast<int>(dimension), 1.0f,
              queries.data() + first * dimension, static_cast<int>(dimension),
              block.windows.data(), static_cast<int>(dimension), 0.0f, products.data(),
              static_cast<int>(rows));
  for (std::size_t q = first; q < last; ++q) {
    const float* row = products.data() + (q - first) * rows;
    auto& answer = answers[q];
    std::size_t begin = 0;
    for (std::size_t r = 0; r < block.ids.size(); ++r) {
      const float* best = std::max_element(row + begin, row + block.record_end[r]);
      const double distance = 1.0 - static_cast<double>(*best);
      if (wanted[q].contains(block.ids[r])) answer.wanted[block.ids[r]] = distance;
      if ((block.first_record + r) % SAMPLE_EVERY == 0) answer.sampled.push_back(distance);
      nearest[q].offer(block.first_record + r, static_cast<std::size_t>(best - (row + begin)),
                       distance);
      begin = block.record_end[r];
    }
  }
}

}  // namespace

std::vector<ExactAnswer> exact_nearest(const std::filesystem::path& database,
                                       const std::vector<float>& queries, std::size_t dimension,
                                       std::size_t n,
                                       const std::vector<std::vector<std::string>>& wanted,
                                       unsigned threads) {
  const std::size_t count = queries.size() / dimension;
  std::vector<std::unordered_set<std::string>> wanted_sets(count);
  for (std::size_t q = 0; q < count && q < wanted.size(); ++q) {
    wanted_sets[q].insert(wanted[q].begin(), wanted[q].end());
  }
  std::vector<ExactAnswer> answers(count);
  std::vector<testing::NearestRecords> nearest(count, testing::NearestRecords(static_cast<std::int64_t>(n)));
  std::vector<std::string> ids;  // of every record, for the nearest
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "SELECT id, embedding FROM records WHERE collection = "
                         "(SELECT number FROM collections WHERE name = 'chat_history') "
                         "ORDER BY number",
                         -1, &select, nullptr) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error(database.string() + ": " + message);
  }
  const auto fold = [&](const Block& block) {
    std::vector<std::jthread> workers;
    const std::size_t share = (count + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
      const std::size_t first = std::min(count, t * share), last = std::min(count, first + share);
      workers.emplace_back([&, first, last] {
        scan(block, queries, dimension, first, last, wanted_sets, nearest, answers);
      });
    }
  };
  Block block;
  int rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(select, 1));
    if (bytes == 0 || bytes % (dimension * sizeof(float)) != 0) {
      sqlite3_finalize(select);
      sqlite3_close(db);
      throw std::runtime_error("a blob of " + std::to_string(bytes) + " bytes in " + database.string());
    }
    const auto old = block.windows.size();
    block.windows.resize(old + bytes / sizeof(float));
    std::memcpy(block.windows.data() + old, sqlite3_column_blob(select, 1), bytes);
    block.record_end.push_back(block.windows.size() / dimension);
    block.ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    ids.push_back(block.ids.back());
    if (block.windows.size() / dimension >= BLOCK_WINDOWS) {
      fold(block);
      const std::size_t records = block.first_record + block.ids.size();
      block = Block{};
      block.first_record = records;
    }
  }
  const std::string message = sqlite3_errmsg(db);
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) throw std::runtime_error(database.string() + ": " + message);
  fold(block);
  for (std::size_t q = 0; q < count; ++q) {
    for (const testing::NearestRecord& record : nearest[q].nearest()) {
      answers[q].nearest.emplace_back(ids[record.record], record.distance);
    }
  }
  return answers;
}

}  // namespace ostrivane::bench
