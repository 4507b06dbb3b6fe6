/*
 * Numbers terms through a hash table whose entries lead to their text in one shared buffer. Lookup
 * and insertion share bucket_of(), which probes until it meets the term or an empty bucket; only
 * intern() adds terms, growing the table beforehand.
 */
#include "vectorstore/index/term_table.h"

#include <functional>
#include <limits>

#include "vectorstore/record.h"

namespace ostrivane::vectorstore {

std::string_view TermTable::text_of(std::uint32_t number) const {
  // With ends_ of 3 and 8, term 1 is bytes 3 up to 8.
  const std::uint32_t begin = number == 0 ? 0 : ends_[number - 1];
  return std::string_view(text_).substr(begin, ends_[number] - begin);
}

std::size_t TermTable::bucket_of(std::string_view term, std::size_t hash) const {
  const std::size_t mask = buckets_.size() - 1;
  // The mask wraps the probe because the size is a power of two, and the loop ends because half
  // the buckets or more are empty.
  for (std::size_t bucket = hash & mask;; bucket = (bucket + 1) & mask) {
    const std::uint32_t held = buckets_[bucket];
    if (held == 0 || text_of(held - 1) == term) return bucket;
  }
}

std::optional<std::uint32_t> TermTable::find(std::string_view term) const {
  if (buckets_.empty()) return std::nullopt;
  const std::uint32_t held = buckets_[bucket_of(term, std::hash<std::string_view>()(term))];
  if (held == 0) return std::nullopt;
  return held - 1;
}

std::uint32_t TermTable::intern(std::string_view term) {
  // At most half full, so that a miss ends soon.
  if (2 * (ends_.size() + 1) > buckets_.size()) grow();
  const std::size_t hash = std::hash<std::string_view>()(term);
  // Looked up after any growth, which moves entries to other buckets.
  const std::size_t bucket = bucket_of(term, hash);
  if (buckets_[bucket] != 0) return buckets_[bucket] - 1;
  if (term.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
    throw StoreError("the words of the store's records pass 4 GiB of distinct terms");
  }
  text_ += term;
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  const auto number = static_cast<std::uint32_t>(ends_.size() - 1);
  buckets_[bucket] = number + 1;
  return number;
}

void TermTable::grow() {
  std::vector<std::uint32_t> old = std::move(buckets_);
  buckets_.assign(old.empty() ? 1024 : 2 * old.size(), 0);
  for (const std::uint32_t held : old) {
    if (held == 0) continue;
    // Numbers and text stay as they are; only the buckets are worked out again.
    const std::string_view term = text_of(held - 1);
    buckets_[bucket_of(term, std::hash<std::string_view>()(term))] = held;
  }
}

}  // namespace ostrivane::vectorstore
