// The play endpoint: everything a player needs for one title (a signed stream URL
// and its MIME type, signed URLs of up to three subtitle tracks, the position to
// resume at for the request's profile), and the stored subtitle list it reads.
//
// Thread safety: only reads the store; safe on any number of request threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/auth.h"
#include "api/context.h"
#include "api/items.h"
#include "http/message.h"

namespace mirvado::api {

// One sidecar subtitle file of an item, as the scanner stores it.
struct Subtitle {
  std::string Path;
  std::string Lang;  // lower-case language code, or ""
};

// The item's stored subtitle list in stored order (the position is the index in
// subtitle URLs). A text that is empty, not JSON, nested too deep, not a list, or
// holds an entry that is not an object or whose "path" or "lang" is not a text,
// is unreadable and gives no subtitles at all, so indexes never shift.
std::vector<Subtitle> subtitleList(std::string_view stored);

// The MIME type of a media file by the extension of its last path element
// ("/" and "\" both end an element), compared without regard to ASCII case;
// "video/mp4" for anything unknown or no extension.
std::string_view mimeFor(std::string_view path);

// Players start over once this share of the title has been watched.
inline constexpr double kFinishedShare = 0.95;

void hPlay(const Context& ctx, http::Response& w, const http::Request& r, const User& u);

}  // namespace mirvado::api
