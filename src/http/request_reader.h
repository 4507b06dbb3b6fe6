// The reading of one connection's bytes into whole requests, with the judgement of their framing.

#ifndef OSTRIVANE_HTTP_REQUEST_READER_H_
#define OSTRIVANE_HTTP_REQUEST_READER_H_

#include <memory>
#include <string_view>

#include "http/body_budget.h"
#include "http/limits.h"
#include "http/request.h"

namespace ostrivane::http {

// A request read whole, with the body memory it holds from the budget until it is destroyed.
struct ReadRequest {
  Request request;
  BodyReservation reservation;
  bool keep_alive = false;  // HTTP/1.1 without "Connection: close", or 1.0 with keep-alive
};

// Reads the requests of one connection, one after the other, from its bytes as they arrive, and
// judges their framing: header size and line count (431), Content-Length with chunked,
// conflicting lengths, a Transfer-Encoding that does not end in chunked, more than one Host
// header, malformed syntax (400),
// a POST with neither length nor chunked (411), a body over the cap, declared or reached (413),
// body memory past the shared budget (503). A refused connection must be closed after its answer:
// its remaining bytes cannot be framed. Not thread-safe; `limits` and `budget` must outlive it.
class RequestReader {
 public:
  enum class Progress { more, request, refused };

  RequestReader(const Limits& limits, BodyBudget& budget);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes bytes from the front of `input` and sets `used` to how many. `more`: needs more input;
  // bytes of an incomplete header are not used, so the caller keeps them and offers them again
  // with what follows. `request`: a whole request is ready for take(); bytes after it (pipelined
  // requests) are not used. `refused`: see refusal_status(); nothing more may be fed.
  // O(input size); the header is scanned again on each call until it is complete, at most
  // MAX_HEADER_BYTES. Throws std::bad_alloc when memory runs out.
  Progress consume(std::string_view input, std::size_t& used);

  // Whether the header of the request being read is complete.
  bool header_complete() const;
  // Whether the current request's complete header asks for "Expect: 100-continue".
  bool expects_continue() const;
  // Body bytes of the current request read so far.
  std::size_t body_bytes() const;
  // After `request`: the request, and the reader is ready for the next one.
  ReadRequest take();
  // After `refused`: 400, 411, 413, 431 or 503.
  int refusal_status() const { return refusal_status_; }

 private:
  struct Parser;
  Progress refuse(int status);
  int check_header();

  const Limits& limits_;
  BodyBudget& budget_;
  std::unique_ptr<Parser> parser_;
  BodyReservation reservation_;
  int refusal_status_ = 0;
};

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_REQUEST_READER_H_
