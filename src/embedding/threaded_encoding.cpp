#include "embedding/threaded_encoding.h"

#include <exception>
#include <stdexcept>
#include <thread>

namespace ostrivane {
namespace {

// Pieces encoded in one pass at most: the products over 512 rows keep their
// activations in the core's cache, and run faster than products over more.
constexpr std::size_t GROUP_PIECES = 512;

}  // namespace

std::vector<std::vector<float>> encode_on_threads(const BertEncoder& encoder,
                                                  const BertConfig& config,
                                                  std::span<const EncoderSequence> batch,
                                                  Readout readout, std::size_t threads) {
  if (threads == 0) throw std::invalid_argument("encoding needs at least one thread");
  check_batch(config, batch);
  std::size_t pieces = 0;
  for (const EncoderSequence& sequence : batch) pieces += sequence.ids.size();

  // Consecutive parts of about pieces / threads pieces each.
  std::vector<std::size_t> bounds = {0};
  for (std::size_t i = 0, done = 0; i < batch.size(); ++i) {
    done += batch[i].ids.size();
    if (done * threads >= pieces * bounds.size() && bounds.size() < threads) {
      bounds.push_back(i + 1);
    }
  }
  if (bounds.back() != batch.size()) bounds.push_back(batch.size());

  std::vector<std::vector<std::vector<float>>> parts(bounds.size() - 1);
  std::vector<std::exception_ptr> failures(parts.size());
  auto encode_part = [&](std::size_t part) {
    try {
      // Groups of consecutive sequences, of at most GROUP_PIECES pieces unless one is longer.
      for (std::size_t begin = bounds[part], end = begin; begin < bounds[part + 1]; begin = end) {
        std::size_t group_pieces = 0;
        while (end < bounds[part + 1] &&
               (end == begin || group_pieces + batch[end].ids.size() <= GROUP_PIECES)) {
          group_pieces += batch[end].ids.size();
          ++end;
        }
        for (auto& vector : encoder.encode(batch.subspan(begin, end - begin), readout)) {
          parts[part].push_back(std::move(vector));
        }
      }
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < parts.size(); ++part) helpers.emplace_back(encode_part, part);
    if (!parts.empty()) encode_part(0);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(batch.size());
  for (auto& part : parts) {
    for (auto& vector : part) vectors.push_back(std::move(vector));
  }
  return vectors;
}

}  // namespace ostrivane
