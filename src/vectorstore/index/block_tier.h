// A tier of search whose windows lie in one WindowBlock, a row of T values
// each: what the exact tier and the compact one keep alike, the bookkeeping
// of records and their rows.
//
// Not thread-safe, as WindowTier.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_BLOCK_TIER_H_
#define OSTRIVANE_VECTORSTORE_INDEX_BLOCK_TIER_H_

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "vectorstore/index/window_block.h"
#include "vectorstore/index/window_tier.h"

namespace ostrivane::vectorstore {

template <typename T>
class BlockTier : public WindowTier {
 public:
  std::size_t size() const final { return block_.size(); }
  std::size_t windows() const final { return block_.rows(); }
  void reserve(std::size_t records, std::size_t windows) final {
    block_.reserve(records, windows);
  }
  void erase(std::size_t slot) noexcept final { block_.erase(slot); }

 protected:
  // Rows of `stride` values of T a window.
  explicit BlockTier(std::size_t stride) : block_(stride) {}

  std::span<const std::size_t> ranked(std::optional<std::span<const std::size_t>> among,
                                      std::vector<std::size_t>& every,
                                      std::size_t& windows) const final {
    return block_.ranked(among, every, windows);
  }

  WindowBlock<T> block_;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_BLOCK_TIER_H_
