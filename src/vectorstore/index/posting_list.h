// The postings of one term: which index slots hold it, with its counts in
// each slot's title and document, kept in ascending slot order as a stream of
// variable-length integers: the gap to the previous slot, then the counts
// (the document's shifted left by one, its low bit telling whether a title
// count follows). A posting of a slot close to the last one with a few
// occurrences in the document only takes two bytes, against eight for a
// fixed-size entry. Every SKIP_BYTES or so a skip point (the byte where a
// posting starts and the slot before it) lets a search for a slot decode one
// stretch of the stream only.
//
// Not thread-safe: the owner guards it.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_POSTING_LIST_H_
#define OSTRIVANE_VECTORSTORE_INDEX_POSTING_LIST_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrivane::vectorstore {

struct Posting {
  std::uint32_t slot;
  std::uint32_t in_title;
  std::uint32_t in_document;
};

class PostingList {
 public:
  // Adds the posting of a slot the list does not hold. O(1) amortised when
  // its slot is above every slot held (as when an index is built in slot
  // order), else O(log size() + a stretch) to find its place, plus a move of
  // the bytes and skip points after it (O(size()), but a memmove).
  void insert(const Posting& posting);

  // Takes out the posting of `slot`; returns false, changing nothing, when
  // the list holds none. As insert() in the middle.
  bool erase(std::uint32_t slot);

  // Number of postings.
  std::size_t size() const { return size_; }

  // Gives back the spare capacity. O(size()).
  void shrink_to_fit() {
    bytes_.shrink_to_fit();
    skips_.shrink_to_fit();
  }

  // Calls visit(posting) for each posting, in ascending slot order. O(size()).
  template <typename Visit>
  void for_each(Visit visit) const {
    // Decoded a batch at a time: the decoding's branches, which follow the
    // data, would otherwise keep the visits' memory reads from overlapping.
    constexpr std::size_t BATCH = 64;
    Posting batch[BATCH];
    const std::uint8_t* at = bytes_.data();
    const std::uint8_t* const end = at + bytes_.size();
    std::uint32_t slot = 0;
    while (at != end) {
      std::size_t decoded = 0;
      while (decoded < BATCH && at != end) {
        batch[decoded] = decode(at, slot);
        slot = batch[decoded++].slot;
      }
      for (std::size_t i = 0; i < decoded; ++i) visit(batch[i]);
    }
  }

 private:
  struct Skip {
    std::uint32_t offset;    // where a posting starts in bytes_
    std::uint32_t previous;  // the slot of the posting before it, 0 for none
  };
  // About this many bytes of postings lie between two skip points.
  static constexpr std::uint32_t SKIP_BYTES = 128;

  // Reads the posting at `at`, after the one of slot `previous` (0 for the
  // first), and moves `at` past it.
  static Posting decode(const std::uint8_t*& at, std::uint32_t previous) {
    Posting posting{};
    posting.slot = previous + get(at);
    const std::uint32_t document = get(at);
    posting.in_document = document >> 1;
    posting.in_title = (document & 1) != 0 ? get(at) : 0;
    return posting;
  }

  // Reads a variable-length integer at `at` and moves `at` past it.
  static std::uint32_t get(const std::uint8_t*& at) {
    std::uint32_t value = *at & 0x7fu;
    for (int shift = 7; *at++ & 0x80; shift += 7) value |= std::uint32_t{*at & 0x7fu} << shift;
    return value;
  }

  // The last skip point before any posting of `slot` or above (a skip at the
  // start when there is none).
  Skip skip_before(std::uint32_t slot) const;

  // Replaces bytes_[offset, offset + removed) by `written` bytes of
  // `buffer`, moving the skip points after `offset` along.
  void splice(std::size_t offset, std::size_t removed, const std::uint8_t* buffer,
              std::size_t written);

  std::vector<std::uint8_t> bytes_;
  std::vector<Skip> skips_;  // by offset; none at offset 0
  std::uint32_t size_ = 0;
  std::uint32_t last_ = 0;  // the highest slot held, when size_ > 0
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_POSTING_LIST_H_
