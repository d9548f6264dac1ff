// Plain request and response records. Handlers see only these types, never Beast:
// the server (http/server.h) parses the wire into a Request, runs the handler on a
// worker thread and writes the Response back. Both types are plain values; a
// Request is only read by handlers, a Response is filled by exactly one handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace mirvado::http {

// Header fields with case-insensitive names, kept in insertion order.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with one value.
  void set(std::string_view name, std::string value);
  // Adds a value, keeping the ones already there.
  void add(std::string_view name, std::string value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // as sent: "GET", "POST", "OPTIONS", ...
  std::string target;     // the request target as sent (path and query)
  std::string path;       // percent-decoded path
  std::string rawPath;    // the path as sent, still encoded
  std::string rawQuery;   // the query without "?", still encoded
  Headers headers;
  std::string body;       // at most the server's body limit; see Server
  std::string remoteAddr; // peer "ip:port" ("[ip]:port" for IPv6)
  bool tls = false;

  // The first value of query parameter `name`, decoded ("" when absent).
  std::string query(std::string_view name) const;
  // Whether the query names parameter `name` at all.
  bool hasQuery(std::string_view name) const;
  // Every value of query parameter `name`, decoded, in order.
  std::vector<std::string> queryAll(std::string_view name) const;
  // The value of cookie `name` from the Cookie headers, when present.
  std::optional<std::string> cookie(std::string_view name) const;
};

// One piece of a response body: literal bytes, a range of the response's open
// file, or a range of its embedded blob.
struct Segment {
  enum class Kind { Bytes, File, Blob };
  Kind kind = Kind::Bytes;
  std::string bytes;    // Kind::Bytes
  uint64_t offset = 0;  // Kind::File and Kind::Blob
  uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;

  // The body is `body`, unless `segments` is non-empty: then the body is the
  // segments in order, reading File segments from `file` and Blob ones from `blob`.
  std::string body;
  std::vector<Segment> segments;
  std::shared_ptr<platform::File> file;
  std::string_view blob;  // static storage (embedded files)

  // Wait this long before sending (on a timer, never on a worker thread).
  std::chrono::milliseconds delay{0};

  // Total body length in bytes.
  uint64_t bodyLength() const;

  // Convenience: status, headers and body of a plain-text answer
  // ("text/plain; charset=utf-8", nosniff, text plus a newline).
  void plainText(int code, std::string_view text);
  // Convenience: redirect with `code` to `location`.
  void redirect(int code, std::string location);
};

// A Location value for the decoded path `path` and the still-encoded query
// `rawQuery` ("" for none): the path is percent-encoded where it must be, so that
// the client requests exactly `path` again.
std::string locationFor(std::string_view path, std::string_view rawQuery);

// A handler fills the response for a request. It runs on a worker thread and may
// block (database, bcrypt); it must not sleep (use Response::delay).
using Handler = std::function<void(Response&, const Request&)>;

}  // namespace mirvado::http
