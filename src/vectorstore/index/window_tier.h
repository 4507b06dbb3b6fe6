// One tier of the search by meaning over the windows of a collection's
// records: the interface that the exact half-precision scan (WindowIndex)
// and the one-bit codes (CodeIndex) implement, and the steps of a search
// they share.
//
// A record is known by its slot, 0, 1, 2, ... in the order records were
// appended, and owns one or more windows: unit vectors of dimension()
// floats. Its distance to a query is the smallest cosine distance, 1 - dot
// product, between the query and any of its windows.
//
// A search scans the windows of every ranked record for a score (the larger
// the nearer), lets the tier shortlist the records its scores cannot rule
// out, and ranks those again from their float windows with nearest_rows():
// every distance returned is that of a float scan, and so is the order among
// the records returned. Which records are shortlisted is each tier's own
// guarantee (see its header).
//
// Not thread-safe: the owner serialises writes with reads; concurrent
// nearest() calls are fine.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_WINDOW_TIER_H_
#define OSTRIVANE_VECTORSTORE_INDEX_WINDOW_TIER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vectorstore/index/record_windows.h"

namespace ostrivane::vectorstore {

class WindowTier {
 public:
  // The float windows of a record, row after row, as they were converted;
  // the store reads them from its database. May throw; the exception leaves
  // nearest().
  using ExactWindows = std::function<std::vector<float>(std::size_t slot)>;

  // A record among the nearest: its slot, the distance of its nearest
  // window and that window's place among the record's windows (the first of
  // them at equal distance).
  struct Match {
    std::size_t slot;
    std::size_t window;
    double distance;
  };

  virtual ~WindowTier() = default;

  // Number of floats in a window.
  virtual std::size_t dimension() const = 0;

  // Number of records.
  virtual std::size_t size() const = 0;

  // Number of windows over all records.
  virtual std::size_t windows() const = 0;

  // Makes room for `records` more records and `windows` more windows
  // (appended or assigned), so that append() and assign() within them
  // cannot fail, as WindowBlock::reserve() says. Throws std::bad_alloc.
  virtual void reserve(std::size_t records, std::size_t windows) = 0;

  // Appends a record, in the form of `windows` this tier keeps; its slot is
  // the size() before the call. Throws std::invalid_argument, changing
  // nothing, when `windows` lacks that form; std::bad_alloc, but never
  // within room made by reserve().
  virtual void append(const RecordWindows& windows) = 0;

  // Replaces the windows of the record in `slot` (< size()), as append()
  // takes them and with its exceptions.
  virtual void assign(std::size_t slot, const RecordWindows& windows) = 0;

  // Removes the record in `slot` (< size()) with all its windows; the
  // records after it move down one slot. O(N - slot).
  virtual void erase(std::size_t slot) noexcept = 0;

  // The `n` records nearest to `query` (dimension() finite floats) among
  // those the tier shortlists, nearest first, at their exact distance and
  // nearest window from `exact_windows` (one call per shortlisted record);
  // records at equal distance in slot order. With `among` (slots ascending,
  // each < size()), only those records are ranked, as if they were the only
  // ones. Empty for n <= 0; every ranked record the tier shortlists when n
  // is at least their number.
  //
  // O(W) scoring for the W windows of the ranked records (each tier says at
  // what cost a window), shared among the cores when W is large, plus O(N)
  // for the N ranked records, plus O(C·w·d) for the C shortlisted records
  // of w windows.
  std::vector<Match> nearest(std::span<const float> query, std::int64_t n,
                             const ExactWindows& exact_windows,
                             std::optional<std::span<const std::size_t>> among = std::nullopt) const;

 protected:
  // The slots a search ranks: those of `among`, or every slot, written to
  // `every`; and their windows in all. O(M) for the M slots.
  virtual std::span<const std::size_t> ranked(std::optional<std::span<const std::size_t>> among,
                                              std::vector<std::size_t>& every,
                                              std::size_t& windows) const = 0;

  // The score of each record of `slots` (non-empty), whose windows number
  // `windows`: the best of its windows by the tier's estimate of their dot
  // product with `query`.
  virtual std::vector<float> scores(std::span<const float> query,
                                    std::span<const std::size_t> slots,
                                    std::size_t windows) const = 0;

  // The slots, ascending, of the records of `slots` to rank again from
  // their float windows for a search of the `keep` (>= 1) nearest, given
  // their `scores`.
  virtual std::vector<std::size_t> shortlist(std::span<const float> query,
                                             std::span<const float> scores,
                                             std::span<const std::size_t> slots,
                                             std::size_t keep) const = 0;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_WINDOW_TIER_H_
