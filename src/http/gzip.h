// Gzip of large answers, and whether a client accepts it.

#ifndef OSTRIVANE_HTTP_GZIP_H_
#define OSTRIVANE_HTTP_GZIP_H_

#include <string>
#include <string_view>

namespace ostrivane::http {

// Whether an Accept-Encoding value admits gzip: "gzip" (or "x-gzip") or "*" listed with a
// non-zero q-value, an explicit "gzip;q=0" winning over "*". O(value size).
bool accepts_gzip(std::string_view accept_encoding);

// `data` in the gzip format at zlib's fastest level (1): an answer is compressed while its client
// waits (docs/benchmarks.md has what it costs). O(size). Throws std::bad_alloc, or std::runtime_error if zlib fails.
std::string gzip_compress(std::string_view data);

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_GZIP_H_
