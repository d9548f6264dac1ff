// Reading a request head off the wire: finding where it ends while bytes arrive,
// with the size limits checked as they come, then turning it into a Request and
// deciding how its body is framed. Pure functions of the bytes, no I/O; the server
// runs every request through them.
//
// Thread safety: a HeadScanner belongs to one connection; the functions are safe
// from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "http/message.h"

namespace mirvado::http {

// One header field line, without its line ending. Longer lines get 431.
inline constexpr size_t kMaxFieldLine = 8 << 10;
// The whole head: request line, fields and the blank line. Larger heads get 431
// (a request line alone longer than this gets 414).
inline constexpr size_t kMaxRequestHead = 64 << 10;
// Request bodies announced or sent beyond this many bytes get 413.
inline constexpr uint64_t kMaxRequestBody = 64ull << 20;

// Finds the end of a request head in the bytes received so far. Empty lines before
// the request line are skipped. Each call is handed every byte received since the
// scanner was made (the same bytes again, possibly with more at the end) and looks
// only at the new ones, so a head sent one byte at a time costs linear work.
class HeadScanner {
 public:
  enum class Result {
    NeedMore,  // no end yet, no limit passed
    Complete,  // the head is received[start(), end())
    Refused,   // a limit passed: answer status() and close
  };
  Result scan(std::string_view received);

  size_t start() const { return start_; }
  size_t end() const { return end_; }
  int status() const { return status_; }  // 431 or 414 when Refused

 private:
  size_t pos_ = 0;        // next byte to look at
  size_t lineStart_ = 0;  // first byte of the line being read
  size_t start_ = 0;      // first byte of the request line
  size_t end_ = 0;        // one past the blank line, once Complete
  bool firstLine_ = true;
  int status_ = 0;
  Result done_ = Result::NeedMore;
};

// A request head, parsed, with its body framing decided.
struct RequestHead {
  Request request;  // method, target, path and query fields, headers
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = true;  // the connection may serve another request afterwards
  bool chunked = false;   // the body is chunked (then contentLength is 0)
  uint64_t contentLength = 0;
  bool expectContinue = false;  // the client waits for "100 Continue" before the body

  bool hasBody() const { return chunked || contentLength > 0; }
};

// Parses one complete head (the request line up to and with the blank line, as
// HeadScanner delimits it). The error is the status to answer before closing: 400
// for malformed heads and ambiguous framing (a Transfer-Encoding whose last coding is
// not chunked or that names chunked twice, Transfer-Encoding with Content-Length or on
// HTTP/1.0, Content-Length values that are invalid or disagree, folded lines, a bad
// target), 413 for a Content-Length beyond kMaxRequestBody, 414 and 431 for heads past
// the limits above, 501 for transfer codings other than chunked.
tl::expected<RequestHead, int> parseRequestHead(std::string_view head);

// The plain-text body of the server's error answers ("400 Bad Request", ...).
std::string_view errorText(int status);

}  // namespace mirvado::http
