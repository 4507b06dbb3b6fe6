#include "vectorstore/posting_list.h"

#include <cstring>

namespace ostrivane::vectorstore {
namespace {

// Room for a posting: three integers of at most five bytes each.
constexpr std::size_t MAX_POSTING_BYTES = 15;

std::uint8_t* put(std::uint8_t* out, std::uint32_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

std::uint32_t get(const std::uint8_t*& at) {
  std::uint32_t value = *at & 0x7f;
  for (int shift = 7; *at++ & 0x80; shift += 7) value |= std::uint32_t{*at & 0x7fu} << shift;
  return value;
}

// Encodes `posting` after the one of slot `previous` into `out`; returns its end.
std::uint8_t* encode(std::uint8_t* out, const Posting& posting, std::uint32_t previous) {
  out = put(out, posting.slot - previous);
  out = put(out, posting.in_document << 1 | (posting.in_title != 0 ? 1u : 0u));
  if (posting.in_title != 0) out = put(out, posting.in_title);
  return out;
}

}  // namespace

Posting PostingList::decode(const std::uint8_t*& at, std::uint32_t previous) {
  Posting posting{};
  posting.slot = previous + get(at);
  const std::uint32_t document = get(at);
  posting.in_document = document >> 1;
  posting.in_title = (document & 1) != 0 ? get(at) : 0;
  return posting;
}

void PostingList::insert(const Posting& posting) {
  std::uint8_t buffer[2 * MAX_POSTING_BYTES];
  if (size_ == 0 || posting.slot > last_) {
    std::uint8_t* end = encode(buffer, posting, size_ == 0 ? 0 : last_);
    bytes_.insert(bytes_.end(), buffer, end);
    last_ = posting.slot;
    ++size_;
    return;
  }
  // The posting goes before the first one of a higher slot, whose gap then
  // shrinks to the distance from the new one.
  const std::uint8_t* at = bytes_.data();
  std::uint32_t previous = 0;
  for (;;) {
    const std::uint8_t* start = at;
    std::uint32_t gap_start = previous;
    const std::uint8_t* gap = at;
    const std::uint32_t next = previous + get(gap);
    if (next > posting.slot) {
      std::uint8_t* end = encode(buffer, posting, gap_start);
      end = put(end, next - posting.slot);
      const auto offset = static_cast<std::size_t>(start - bytes_.data());
      const auto replaced = static_cast<std::size_t>(gap - start);
      const auto written = static_cast<std::size_t>(end - buffer);
      bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(offset + replaced),
                    written - replaced, 0);
      std::memcpy(bytes_.data() + offset, buffer, written);
      ++size_;
      return;
    }
    previous = decode(at, previous).slot;
  }
}

bool PostingList::erase(std::uint32_t slot) {
  if (size_ == 0 || slot > last_) return false;
  const std::uint8_t* at = bytes_.data();
  const std::uint8_t* const end = at + bytes_.size();
  std::uint32_t previous = 0;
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
      const std::uint32_t next = posting.slot + get(replaced);
      written = put(buffer, next - previous);
    } else {
      last_ = previous;
    }
    const auto offset = static_cast<std::size_t>(start - bytes_.data());
    const auto removed = static_cast<std::size_t>(replaced - start);
    const auto kept = static_cast<std::size_t>(written - buffer);
    std::memcpy(bytes_.data() + offset, buffer, kept);
    bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(offset + kept),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(offset + removed));
    --size_;
    return true;
  }
  return false;
}

}  // namespace ostrivane::vectorstore
