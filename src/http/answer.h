#ifndef OSTRIVANE_HTTP_ANSWER_H_
#define OSTRIVANE_HTTP_ANSWER_H_

#include <functional>
#include <string>

#include "http/headers.h"
#include "http/request.h"

namespace ostrivane::http {

// What a handler returns. The server adds Content-Length, Connection and, when it compresses,
// Content-Encoding and Vary; it sends `content_type` as Content-Type unless it is empty.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type;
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
