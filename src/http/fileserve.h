// Serving files: the one module that answers byte ranges (single and multipart, 416),
// conditional requests (If-Modified-Since, If-Unmodified-Since, If-Range, If-Match,
// If-None-Match; no entity tags are ever sent), HEAD, and content types, for disk
// files and for the files built into the executable. Bodies are described as file or
// blob ranges (Response::segments); nothing is read whole. All functions are safe
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "platform/file.h"

namespace mirvado::http {

// Serves the open file `f` (size and content from it). `name` gives the extension
// for the content type when the caller set none; `modtime` 0 means unknown (no
// Last-Modified, no date conditions). A folder or a file that cannot be read gives
// 500.
void serveContent(Response& w, const Request& r, std::string_view name, std::time_t modtime,
                  std::shared_ptr<platform::File> f);

// Serves `data`, which must outlive the response (static storage), like a file
// without a modification time.
void serveBlob(Response& w, const Request& r, std::string_view name, std::string_view data);

// Whole-file entry: opens `path` itself. A missing file gives 404 "404 page not
// found", access denied 403 "403 Forbidden", anything else (a folder too) 500 "500
// Internal Server Error"; those answers carry no Cache-Control, Last-Modified or
// Content-Encoding.
void serveFile(Response& w, const Request& r, const std::string& path);

// The admin app's built-in files. `relPath` is the request path below the app's
// prefix ("" for the prefix itself, which answers index.html). Every answer carries
// "Cache-Control: no-cache"; a path ending in "index.html" is redirected (301) to the
// request path without its last segment; a missing file answers 404 "404 page not
// found". Ranges are honoured; built-in files have no modification time.
void serveEmbedded(Response& w, const Request& r, std::string_view relPath);

// A piece of a body: `length` bytes from `start`.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// A multipart answer has at most this many parts.
inline constexpr size_t kMaxRanges = 16;

// What a Range header ("bytes=0-99,200-", "bytes=-500") asks of a body of `size`
// bytes, after the server's policy.
struct RangePlan {
  enum class Kind {
    Whole,          // send everything (200)
    Parts,          // send `parts` (206; multipart when more than one)
    Invalid,        // 416 "invalid range"
    Unsatisfiable,  // 416 "invalid range: failed to overlap", Content-Range "bytes */size"
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> parts;
};

// Ranges reaching past the end are cut at the end; ranges that start past the end
// (or are empty, like "-0") are left out, and if nothing is left the header is
// unsatisfiable. The whole body is sent instead of parts when the header lists no
// range, when the ranges add up to more than the body, or when more than kMaxRanges
// remain after overlapping and adjacent ranges are merged (merged ranges come in
// ascending order; otherwise the header's order is kept).
RangePlan planRanges(std::string_view header, uint64_t size);

// The content type for a file name's extension (ignoring case), or "" when the
// extension is not in the table.
std::string_view mimeByExtension(std::string_view name);

// The content type of data from its first bytes: a few well-known signatures (HTML,
// PNG, JPEG, GIF, WebP, PDF, ...), else "text/plain; charset=utf-8" for valid UTF-8
// without control bytes, else "application/octet-stream".
std::string detectContentType(std::string_view head);

}  // namespace mirvado::http
