// The postings of one term: which index slots hold it, with its counts in
// each slot's title and document, kept in ascending slot order as a stream of
// variable-length integers: the gap to the previous slot, then the counts
// (the document's shifted left by one, its low bit telling whether a title
// count follows). A posting of a slot close to the last one with a few
// occurrences in the document only takes two bytes, against eight for a
// fixed-size entry.
//
// Not thread-safe: the owner guards it.

#ifndef OSTRIVANE_VECTORSTORE_POSTING_LIST_H_
#define OSTRIVANE_VECTORSTORE_POSTING_LIST_H_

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
  // order), else O(size()) to find its place and open a gap there.
  void insert(const Posting& posting);

  // Takes out the posting of `slot`; returns false, changing nothing, when
  // the list holds none. O(size()).
  bool erase(std::uint32_t slot);

  // Number of postings.
  std::size_t size() const { return size_; }

  // Bytes held, spare capacity included.
  std::size_t capacity_bytes() const { return bytes_.capacity(); }

  // Gives back the spare capacity. O(size()).
  void shrink_to_fit() { bytes_.shrink_to_fit(); }

  // Calls visit(posting) for each posting, in ascending slot order. O(size()).
  template <typename Visit>
  void for_each(Visit visit) const {
    const std::uint8_t* at = bytes_.data();
    const std::uint8_t* const end = at + bytes_.size();
    std::uint32_t slot = 0;
    while (at != end) {
      Posting posting = decode(at, slot);
      slot = posting.slot;
      visit(posting);
    }
  }

 private:
  // Reads the posting at `at`, after the one of slot `previous` (0 for the
  // first), and moves `at` past it.
  static Posting decode(const std::uint8_t*& at, std::uint32_t previous);

  std::vector<std::uint8_t> bytes_;
  std::uint32_t size_ = 0;
  std::uint32_t last_ = 0;  // the highest slot held, when size_ > 0
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_POSTING_LIST_H_
