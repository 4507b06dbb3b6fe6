// The values the vector store reads and writes, and its one failure. Shared by
// the store's public interface, its tables and its index.

#ifndef OSTRIVANE_VECTORSTORE_RECORD_H_
#define OSTRIVANE_VECTORSTORE_RECORD_H_

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrivane::vectorstore {

// A metadata value is text or a number and is read back with the type it was
// written with. Text is kept byte for byte. A number may be any double but
// NaN, which has no equality and is refused.
using MetadataValue = std::variant<std::string, double>;

// Metadata is a list of (key, value) pairs, read back in the order given.
// Keys are not required to be distinct; every pair is kept.
using Metadata = std::vector<std::pair<std::string, MetadataValue>>;

// The metadata key whose first text value is a record's title: its words count with a weight of
// their own (index/keyword_index.h) and it is embedded as a window of its own
// (Collection::embed_record).
inline constexpr char TITLE_KEY[] = "title";

struct Record {
  std::string id;
  std::string document;
  Metadata metadata;

  bool operator==(const Record&) const = default;
};

// The title of a record: its first text metadata value under TITLE_KEY, or
// empty. Valid while the record lives unchanged.
inline std::string_view title_of(const Record& record) {
  for (const auto& [key, value] : record.metadata) {
    if (key != TITLE_KEY) continue;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
  }
  return {};
}

struct Neighbour {
  std::string id;
  std::string document;
  Metadata metadata;
  // 1 - cosine similarity: 0 (up to rounding) for the same direction, 2 for
  // the opposite one.
  double distance;
  // The window whose distance this is, counted from 0 in the record's order
  // of windows (see Collection::embed_record): the first of them when
  // several are equally near.
  std::size_t window;

  bool operator==(const Neighbour&) const = default;
};

// Which records a query may answer with: those that pass every part given.
// A filter with neither part lets every record through.
struct RecordFilter {
  // Passes records having a metadata pair (key, text) whose text is, byte for
  // byte, one of `values`; none when `values` is empty.
  struct TextIn {
    std::string key;
    std::vector<std::string> values;
  };
  // Passes records having a metadata pair (key, number) with low <= number
  // <= high; an absent bound does not limit. Neither bound may be NaN.
  struct NumberIn {
    std::string key;
    std::optional<double> low;
    std::optional<double> high;
  };

  std::optional<TextIn> text;
  std::optional<NumberIn> number;

  bool empty() const { return !text && !number; }
};

// A place in the order of Collection::page_before(): just after the record
// `id` whose metadata number under the paging key is `value`.
struct PagePosition {
  double value;
  std::string id;

  bool operator==(const PagePosition&) const = default;
};

// One record of a page, with the number under the paging key that placed it.
struct PageEntry {
  Record record;
  double value;

  bool operator==(const PageEntry&) const = default;
};

// A mark that something known by `key` was removed at `time`, kept by a
// collection so that a later write can tell it was. The key is any text the
// caller chooses (a metadata value of the removed record, for instance); the
// store keeps only its SHA-256 digest, never the key itself. `time` is any
// number but NaN, in the caller's unit.
struct Tombstone {
  std::string key;
  double time;
};

// A tombstone as the store keeps it: the SHA-256 digest of its key, and its
// time. What a copy of the store's tombstones carries, since the keys
// themselves are gone.
struct DigestTombstone {
  std::array<std::byte, 32> digest;
  double time;

  bool operator==(const DigestTombstone&) const = default;
};

// A document that an update replaced, kept by its collection for a while
// (Collection::put_by_key() with a Succession that keeps it).
struct ReplacedVersion {
  std::string document;
  std::string title;   // the record's title then (title_of()), empty when it had none
  double replaced_at;  // in the caller's unit, as it handed in

  bool operator==(const ReplacedVersion&) const = default;
};

// The one failure of the store itself: the directory or database cannot be
// opened, created or written, the store is open already, the database is
// corrupt or SQLite fails, an id is
// unknown or already taken, a collection was made by another model, or an
// argument breaks a documented rule (an embedding of the wrong size, a NaN
// metadata value or tombstone time). what() says which.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_RECORD_H_
