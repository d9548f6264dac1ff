// Reading the tags and the embedded picture of a music file (TagLib).
// Thread safety: each call works on its own file objects; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "library/library.h"

namespace mirvado::library {

struct TrackTags {
  std::string title, artist, albumArtist, album, genre;
  unsigned year = 0;
  unsigned track = 0;  // the first of the number/total pair
  std::optional<Picture> picture;  // the first embedded picture
};

// The tags of the file at `path`, or nullopt when it cannot be opened or read.
std::optional<TrackTags> readTags(const std::string& path);

}  // namespace mirvado::library
