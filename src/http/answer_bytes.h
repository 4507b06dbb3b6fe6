// An answer as the bytes that go out on its connection.

#ifndef OSTRIVANE_HTTP_ANSWER_BYTES_H_
#define OSTRIVANE_HTTP_ANSWER_BYTES_H_

#include <string>
#include <string_view>

#include "http/answer.h"

namespace ostrivane::http {

// How one answer goes out on its connection.
struct Delivery {
  bool head = false;          // answer to HEAD: headers only, Content-Length of the whole body
  bool accepts_gzip = false;  // the client's Accept-Encoding admits gzip
  bool close = false;         // the connection closes after this answer
};

// The HTTP/1.1 bytes of `answer`: status line with the standard reason phrase, the answer's
// headers, Content-Type, Content-Length, "Connection: close" when closing. The body is gzipped
// (Content-Encoding: gzip, "Accept-Encoding" added to Vary) when the client accepts gzip, the body
// has at least GZIP_MIN_BYTES and is not encoded already. The server owns the framing: fields of
// the answer named Content-Length, Transfer-Encoding or Connection are left out, and so is any
// field whose name is not a token or whose value holds CR, LF or NUL. A status outside 200..999
// is sent as 500. O(body size). Throws std::bad_alloc, or std::runtime_error when zlib fails.
// A streamed answer (`answer.stream` set) gets its head only, with "Transfer-Encoding: chunked"
// instead of Content-Length and no compression; its pieces follow as chunk_bytes.
std::string answer_bytes(Answer answer, const Delivery& delivery);

// One piece of a streamed body framed as a chunk (none for an empty piece), followed by the last
// chunk that ends the body when `last`. O(piece size).
std::string chunk_bytes(std::string_view piece, bool last);

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_ANSWER_BYTES_H_
