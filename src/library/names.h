// File-name parsing for the library scanner: the media extension sets, the name
// patterns, and the pure functions that turn folder and file names into titles,
// years, season and episode numbers. Nothing here touches the disk or the database.
//
// Thread safety: everything here is immutable after first use (the patterns are
// compiled once, on first call, under a static initialiser) and may be called from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace mirvado::library {

// The media extensions, lower case with their leading dot.
bool isVideoExt(std::string_view lowerExt);  // videoExts
bool isAudioExt(std::string_view lowerExt);  // audioExts

// The compiled patterns.
const re2::RE2& yearPattern();
const re2::RE2& releaseTagPattern();
const re2::RE2& episodePattern();
const re2::RE2& seasonFolderPattern();
const re2::RE2& subtitleLangPattern();

// The final element of a path: the text after the last "/" or "\".
std::string_view baseName(std::string_view path);
// The folder of a path: the text before the last "/" or "\" ("" when none).
std::string_view dirName(std::string_view path);
// The extension: from the last "." of the final element to the end; "" when none.
std::string_view extOf(std::string_view path);
// The path without its extension.
std::string_view stripExt(std::string_view path);
// Joins a folder and a name with one "/".
std::string joinPath(std::string_view dir, std::string_view name);

// Unicode lower-casing of UTF-8 text (simple case mapping); bytes that are not
// valid UTF-8 are kept as they are.
std::string lowerText(std::string_view s);

struct TitleYear {
  std::string title;
  std::string year;  // "" or four digits
  bool operator==(const TitleYear&) const = default;
};

// The title and year in a file or folder name (folder names get ".x" appended by
// the caller so that their own dots survive).
TitleYear cleanTitle(std::string_view name);

// The title and year of a file of a movies library: from the file's name, or from
// its folder's name when the file lies in a subfolder and that name says more.
TitleYear movieTitle(std::string_view libraryPath, std::string_view filePath);

struct EpisodeName {
  std::string seriesFolder;  // the library path joined with the first element
  std::string seriesTitle;
  std::string seriesYear;
  int season = 1;
  int episode = 0;
  std::string title;
  bool operator==(const EpisodeName&) const = default;
};

// Series, season, episode and episode title of a file of a series library.
EpisodeName parseEpisode(std::string_view libraryPath, std::string_view filePath);

}  // namespace mirvado::library
