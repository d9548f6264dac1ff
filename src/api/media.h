// Media delivery: the media file of an item (/stream/{id}) with byte ranges and
// conditional requests, its sidecar subtitles as WebVTT (/stream/{id}/sub/{n}) and
// its poster or backdrop (/img/{id}/poster, /img/{id}/backdrop). Access is granted
// by the signature in the URL alone (api/signing.h), so players and image views
// need no bearer token.
//
// Media files are opened non-blocking and must be regular files (a pipe, socket or
// device put where a catalog path points cannot hold a worker); their bytes go to
// the client straight from disk, never read whole. Subtitle files are read whole,
// up to kMaxSubtitleBytes.
//
// Thread safety: every function may run on any number of request threads at once;
// each request opens its own file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/context.h"
#include "http/message.h"

namespace mirvado::api {

// Subtitle files larger than this answer like unreadable ones: a sidecar file is a
// few hundred KiB at most, and the whole file is held in memory while it is sent.
inline constexpr size_t kMaxSubtitleBytes = 16u << 20;

// The tree /stream/: a signed media file or subtitle of an item.
void hStream(const Context& ctx, http::Response& w, const http::Request& r);
// The tree /img/: a signed poster or backdrop of an item.
void hImage(const Context& ctx, http::Response& w, const http::Request& r);

// Sends the subtitle file at `path` as WebVTT (status 200, no ranges, no caching
// header); 404 "404 page not found" when it cannot be read or is too large.
void serveSubtitle(http::Response& w, const http::Request& r, const std::string& path);

// Whether `s` is valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool utf8Valid(std::string_view s);
// Every byte of `s` read as the ISO-8859-1 character of that code, in UTF-8.
std::string latin1ToUTF8(std::string_view s);

// The WebVTT text of a subtitle file's bytes: a leading byte-order mark dropped,
// bytes that are not valid UTF-8 read as ISO-8859-1, then, unless `isVtt`, the
// SubRip text with CRLF line ends made LF and "hh:mm:ss,mmm" times made
// "hh:mm:ss.mmm", behind "WEBVTT\n\n". The result is always valid UTF-8.
std::string vttBody(std::string data, bool isVtt);

}  // namespace mirvado::api
