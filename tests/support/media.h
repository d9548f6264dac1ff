// Test media for the library scanner: small files generated once per test binary
// with ffmpeg (lavfi test sources), copied into each test's own folder, plus
// helpers to tag music files, wrap a tool so that its runs are recorded, and read
// files back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirvado::test {

struct Media {
  std::string video;         // 4 s, 160x120, h264 + aac in Matroska
  std::string coverVideo;    // Matroska: an mjpeg picture stream first, then mpeg4 video
  std::string mp3;           // 1 s sine, no tags
  std::string flac;          // 1 s sine, no tags
  std::string wav;           // 1 s sine, no tags
  std::string jpg;           // 64x64 JPEG picture
  std::string png;           // 64x64 PNG picture
};

// Generates the media on first use (skips the calling test when ffmpeg is missing
// is not an option: the tests need it, so a missing tool fails loudly).
const Media& media();

// A fresh folder under the system's temporary folder.
std::string makeTempDir(const std::string& prefix);

// Copies `from` to `to`, creating the folders of `to`.
void copyFile(const std::string& from, const std::string& to);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
void setMtime(const std::string& path, int64_t unixSeconds);

struct Tags {
  std::string title, artist, albumArtist, album, genre;
  unsigned year = 0, track = 0;
  std::optional<std::pair<std::string, std::string>> picture;  // MIME type, bytes
};
// Writes tags (and a picture) into an MP3 (ID3v2) or FLAC file with TagLib.
void tagFile(const std::string& path, const Tags& tags);

// A shell script that appends one line with its arguments to `logFile` (arguments
// separated by a tab), then runs `real` with them. `before` is shell code run first.
std::string recordingTool(const std::string& dir, const std::string& name, const std::string& real,
                          const std::string& logFile, const std::string& before = "");
// The lines of a recording log (each a tab-separated argument list).
std::vector<std::vector<std::string>> recordedRuns(const std::string& logFile);

// Width and height of a picture or video, read with ffprobe.
std::pair<int, int> imageSize(const std::string& path);

}  // namespace mirvado::test
