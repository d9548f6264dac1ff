// Serving files: the one module that answers byte ranges (single and multipart, 416),
// conditional requests (If-Modified-Since, If-Unmodified-Since, If-Range, If-Match,
// If-None-Match; no entity tags are ever sent), HEAD, and content types, for disk
// files and for the files built into the executable. Bodies are described as file or
// blob ranges (Response::segments); nothing is read whole. All functions are safe
// from any number of threads at once.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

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

// The content type for a file name's extension (ignoring case), or "" when the
// extension is not in the table.
std::string_view mimeByExtension(std::string_view name);

// The content type of data from its first bytes: a few well-known signatures (HTML,
// PNG, JPEG, GIF, WebP, PDF, ...), else "text/plain; charset=utf-8" for valid UTF-8
// without control bytes, else "application/octet-stream".
std::string detectContentType(std::string_view head);

}  // namespace mirvado::http
