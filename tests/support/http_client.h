// Blocking HTTP clients for tests: libcurl for ordinary requests, and a raw socket
// for hand-written bytes (malformed requests, keep-alive, time limits). Everything
// here talks to loopback servers only and gives up after bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvado::testing {

struct HttpResult {
  int status = 0;  // 0 when the request failed (see error)
  // Lower-case names. A repeated header's values are joined with ", " (Set-Cookie
  // values with "\n").
  std::map<std::string, std::string> headers;
  std::string body;
  std::string error;  // curl's message when status is 0

  // The header's value, "" when absent (name in any case).
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// GET `url` with extra request headers. Redirects are not followed.
HttpResult httpGet(const std::string& url, const HeaderList& headers = {});

// Any method ("HEAD" sends no body and reads none), optional body.
HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                       const HeaderList& headers = {});

// A TCP connection to 127.0.0.1:port for hand-written requests.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);

  // Like send(), but a server that closes or resets the connection before taking
  // everything is not a failure: returns false instead of throwing.
  bool trySend(std::string_view bytes);

  // One complete response (header, then a body of its Content-Length unless the
  // request was HEAD-like: pass `headOnly`). nullopt when the connection closed or
  // nothing complete arrived within `limit`.
  std::optional<std::string> readResponse(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                          bool headOnly = false);

  // Everything that arrives until the server closes the connection; nullopt when it
  // is still open after `limit`.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Reads what arrives within `limit` (for "nothing more was sent" checks).
  std::string readFor(std::chrono::milliseconds limit);

  // At most `maxBytes` of what arrives, returning as soon as that many are in or
  // `limit` has passed (for clients that read slowly).
  std::string readAtMost(size_t maxBytes, std::chrono::milliseconds limit);

  // Closes the connection from this side.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends `bytes` on a fresh connection and returns everything received until the
// server closes it or `limit` passes.
std::string rawExchange(uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// The status code of a raw response ("HTTP/1.1 404 Not Found..." gives 404), 0 if none.
int rawStatus(std::string_view response);
// The bytes after the header block of a raw response; "" without a complete header.
std::string rawBody(const std::string& response);

}  // namespace mirvado::testing
