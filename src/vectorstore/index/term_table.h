// The distinct terms of a keyword index, each given a number, 0 up, in the
// order first seen: their text back to back in one buffer, found through an
// open-addressing table of their numbers, so that a term costs its bytes and
// about twelve more, with no allocation of its own. A term once added stays
// (in memory only) after its last holder is gone, and gets the same number
// when it comes back.
//
// Not thread-safe: the owner guards it.

#ifndef OSTRIVANE_VECTORSTORE_INDEX_TERM_TABLE_H_
#define OSTRIVANE_VECTORSTORE_INDEX_TERM_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane::vectorstore {

class TermTable {
 public:
  // The number of `term`, added when new. Expected O(term's length),
  // amortised over the table's growth. Throws StoreError, adding nothing,
  // once the terms' text would pass 4 GiB.
  std::uint32_t intern(std::string_view term);

  // The number of `term`, or nothing when it was never added. Expected
  // O(term's length).
  std::optional<std::uint32_t> find(std::string_view term) const;

  // Number of terms.
  std::size_t size() const { return ends_.size(); }

 private:
  std::string_view text_of(std::uint32_t number) const;
  // The bucket holding `term`, or the empty one where it would go.
  std::size_t bucket_of(std::string_view term, std::size_t hash) const;
  void grow();

  std::string text_;                   // every term, back to back
  std::vector<std::uint32_t> ends_;    // where each term's text ends in text_
  std::vector<std::uint32_t> buckets_; // a term's number + 1, or 0 when empty; a power of two
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_INDEX_TERM_TABLE_H_
