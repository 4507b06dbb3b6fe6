/*
 * Edits a sorted stream of variable-length postings in place. A slot above the last is encoded at
 * the end; otherwise insertion and removal start from a skip point, decode forward to the place,
 * re-encode the gap that follows and hand the new bytes to splice(), which also keeps the skip
 * points in step. Since a gap counts from the slot before it, a change touches its own posting and
 * the next gap, and the bytes beyond only move.
 */
#include "vectorstore/index/posting_list.h"

#include <algorithm>
#include <cstring>

namespace ostrivane::vectorstore {
namespace {

// Room for a posting: three integers of at most five bytes each.
constexpr std::size_t MAX_POSTING_BYTES = 15;

// Seven bits go out at a time, lowest first, with the top bit set on each byte but the last: 300
// becomes 0xAC, 0x02.
std::uint8_t* put(std::uint8_t* out, std::uint32_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// Encodes `posting` after the one of slot `previous` into `out`; returns its end.
std::uint8_t* encode(std::uint8_t* out, const Posting& posting, std::uint32_t previous) {
  out = put(out, posting.slot - previous);
  // Counts of 3 in the document and 2 in the title give 7, then 2. The shift leaves 31 bits for
  // the document count.
  out = put(out, posting.in_document << 1 | (posting.in_title != 0 ? 1u : 0u));
  if (posting.in_title != 0) out = put(out, posting.in_title);
  return out;
}

}  // namespace

PostingList::Skip PostingList::skip_before(std::uint32_t slot) const {
  // The comparison is strict: with points whose previous slots are 40 and 90, a search for 90
  // starts at the first, as the posting of 90 lies before the second.
  const auto after = std::partition_point(skips_.begin(), skips_.end(),
                                          [slot](const Skip& skip) { return skip.previous < slot; });
  return after == skips_.begin() ? Skip{0, 0} : *(after - 1);
}

void PostingList::splice(std::size_t offset, std::size_t removed, const std::uint8_t* buffer,
                         std::size_t written) {
  const auto at = static_cast<std::ptrdiff_t>(offset);
  if (written > removed) {
    bytes_.insert(bytes_.begin() + at + static_cast<std::ptrdiff_t>(removed), written - removed, 0);
  } else {
    bytes_.erase(bytes_.begin() + at + static_cast<std::ptrdiff_t>(written),
                 bytes_.begin() + at + static_cast<std::ptrdiff_t>(removed));
  }
  std::memcpy(bytes_.data() + offset, buffer, written);
  // A skip point inside the replaced bytes marked a posting now gone or
  // moved: the one before it serves instead.
  const auto first = std::partition_point(
      skips_.begin(), skips_.end(), [offset](const Skip& skip) { return skip.offset <= offset; });
  // A skip point at `offset` itself stays, since the posting that now starts there still follows
  // the same slot. If the last posting went, the loop at the end drops it.
  auto last = first;
  while (last != skips_.end() && last->offset <= offset + removed) ++last;
  const auto shifted = skips_.erase(first, last);
  for (auto skip = shifted; skip != skips_.end(); ++skip) {
    skip->offset = static_cast<std::uint32_t>(skip->offset + written - removed);
  }
  while (!skips_.empty() && skips_.back().offset >= bytes_.size()) skips_.pop_back();
}

void PostingList::insert(const Posting& posting) {
  std::uint8_t buffer[2 * MAX_POSTING_BYTES];
  if (size_ == 0 || posting.slot > last_) {
    const std::uint32_t stretch = skips_.empty() ? 0 : skips_.back().offset;
    // The point is recorded before the bytes and last_ change, since the new posting starts at the
    // present end and follows the present last_.
    if (bytes_.size() - stretch >= SKIP_BYTES) {
      skips_.push_back({static_cast<std::uint32_t>(bytes_.size()), last_});
    }
    std::uint8_t* end = encode(buffer, posting, size_ == 0 ? 0 : last_);
    bytes_.insert(bytes_.end(), buffer, end);
    last_ = posting.slot;
    ++size_;
    return;
  }
  // The posting goes before the first one of a higher slot, whose gap then
  // shrinks to the distance from the new one.
  const Skip skip = skip_before(posting.slot);
  const std::uint8_t* at = bytes_.data() + skip.offset;
  std::uint32_t previous = skip.previous;
  // No end check is needed: the slot is below last_, so a higher posting turns up. This relies on
  // the slot not being held already.
  for (;;) {
    const std::uint8_t* gap = at;
    const std::uint32_t next = previous + get(gap);
    if (next > posting.slot) {
      std::uint8_t* end = encode(buffer, posting, previous);
      // With 10 and 50 held, inserting 30 replaces the gap 40 by the gap 20, the new counts and
      // another gap of 20; the counts of 50 stay where they are.
      end = put(end, next - posting.slot);
      splice(static_cast<std::size_t>(at - bytes_.data()), static_cast<std::size_t>(gap - at),
             buffer, static_cast<std::size_t>(end - buffer));
      ++size_;
      return;
    }
    previous = decode(at, previous).slot;
  }
}

bool PostingList::erase(std::uint32_t slot) {
  if (size_ == 0 || slot > last_) return false;
  const Skip skip = skip_before(slot);
  const std::uint8_t* at = bytes_.data() + skip.offset;
  const std::uint8_t* const end = bytes_.data() + bytes_.size();
  std::uint32_t previous = skip.previous;
  while (at != end) {
    const std::uint8_t* start = at;
    const Posting posting = decode(at, previous);
    if (posting.slot > slot) return false;
    if (posting.slot < slot) {
      previous = posting.slot;
      continue;
    }
    // The next posting's gap grows to reach back to the one before.
    std::uint8_t buffer[MAX_POSTING_BYTES];
    std::uint8_t* written = buffer;
    const std::uint8_t* replaced = at;
    if (at != end) {
      // With 10, 30 and 50 held, erasing 30 replaces everything from its gap through the gap of 50
      // by one gap of 40.
      const std::uint32_t next = posting.slot + get(replaced);
      written = put(buffer, next - previous);
    } else {
      last_ = previous;
    }
    splice(static_cast<std::size_t>(start - bytes_.data()),
           static_cast<std::size_t>(replaced - start), buffer,
           static_cast<std::size_t>(written - buffer));
    --size_;
    return true;
  }
  return false;
}

}  // namespace ostrivane::vectorstore
