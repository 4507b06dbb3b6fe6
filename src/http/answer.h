// What a handler answers, whole or streamed, and the application's hook for the layer's own
// refusals.

#ifndef OSTRIVANE_HTTP_ANSWER_H_
#define OSTRIVANE_HTTP_ANSWER_H_

#include <functional>
#include <string>

#include "http/headers.h"
#include "http/request.h"

namespace ostrivane::http {

// The body of a streamed answer, pulled one piece at a time as the connection drains: appends the
// next piece to `piece` (which arrives empty) and returns true while more follows, false with the
// last piece (which may be empty). The server calls it on a worker thread, never twice at once,
// and only once the piece before has gone out, so a reader that stalls holds no worker and no
// more than one piece in memory. It may throw: the connection then ends with the answer cut
// short. Whatever it refers to must outlive the connection's last call.
using BodyStream = std::function<bool(std::string& piece)>;

// What a handler returns. The server adds Content-Length, Connection and, when it compresses,
// Content-Encoding and Vary; it sends `content_type` as Content-Type unless it is empty. With
// `stream` set, `body` is ignored and the body is what the stream gives, sent with chunked
// transfer encoding and never compressed.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type;
  BodyStream stream;
};

// A route's or the application's handler: a plain blocking function, run on a worker thread.
// May throw; the router and the server turn an escaped failure into the refusal for 500.
using Handler = std::function<Answer(const Request&)>;

// The application's hook for the answers the HTTP layer gives by itself: 400, 404, 405, 411,
// 413, 431, 500 and 503. Given the status, returns the whole answer (body, content type,
// headers such as CORS). The layer then adds what the status needs (Allow for 405,
// Retry-After for 503). Called from any thread; must not throw.
using Refusal = std::function<Answer(int status)>;

// Returns what `handle` returns. A failure escaping it is written as one line on standard error
// ("Internal Server Error: <what>") and answered with `refuse(500)`. Never throws.
Answer answer_or_refuse(const std::function<Answer()>& handle, const Refusal& refuse);

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_ANSWER_H_
