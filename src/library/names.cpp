// File-name parsing: extension sets, name patterns, titles, years and episodes.
// Pure functions; the patterns are compiled once and shared read-only.
#include "library/names.h"

#include "common/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace mirvado::library {
namespace {

// Entries are lower case with their leading dot, and isVideoExt and isAudioExt compare exactly, so
// a caller must lower-case ".MKV" to ".mkv" before asking.
constexpr std::array<std::string_view, 11> kVideoExts = {
    ".mp4", ".mkv", ".avi", ".mov", ".m4v", ".webm", ".ts", ".m2ts", ".wmv", ".mpg", ".mpeg"};
constexpr std::array<std::string_view, 8> kAudioExts = {".mp3", ".flac", ".m4a", ".aac",
                                                       ".ogg", ".opus", ".wav", ".wma"};

const re2::RE2& compiled(const char* pattern) {
  // Called only from the function-local statics below; the objects live forever.
  auto* re = new re2::RE2(pattern);
  return *re;
}

bool isSep(char c) { return c == '/' || c == '\\'; }


// The engine works on UTF-8; a byte that is not valid UTF-8 is treated as one
// character that matches nothing in our patterns but ".", like the replacement
// character would. Same length, so match offsets apply to the original text.
std::string matchable(std::string_view s) {
  // Only lead bytes that fail to decode are overwritten, one at a time, so the copy keeps the
  // input's length and every offset the engine reports indexes the original text too.
  std::string out(s);
  for (size_t i = 0; i < s.size();) {
    auto d = text::utf8Decode(s, i);
    if (!d) {
      out[i] = '\x01';
      ++i;
    } else {
      i += d->second;
    }
  }
  return out;
}

// A search result: offsets of the whole match and of each group (-1 when the group
// did not take part).
struct Match {
  size_t begin = 0, end = 0;
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> groups;
  // `n` is 1-based like the pattern's groups; a group that did not take part gives an empty view,
  // the same as a group that matched nothing.
  std::string_view group(std::string_view text, int n) const {
    auto [b, e] = groups[n - 1];
    if (b < 0) return {};
    return text.substr(b, e - b);
  }
};

// Searches unanchored on the matchable copy and turns the engine's pointers into offsets from that
// copy's start; the leftmost match is the one returned.
std::optional<Match> search(const re2::RE2& re, std::string_view text) {
  std::string m = matchable(text);
  // Slot 0 holds the whole match, so the array has one more entry than the pattern has groups.
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  if (!re.Match(m, 0, m.size(), re2::RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
  Match r;
  r.begin = sub[0].data() - m.data();
  r.end = r.begin + sub[0].size();
  for (int k = 1; k < n; ++k) {
    if (sub[k].data() == nullptr) {
      r.groups.emplace_back(-1, -1);
    } else {
      ptrdiff_t b = sub[k].data() - m.data();
      r.groups.emplace_back(b, b + static_cast<ptrdiff_t>(sub[k].size()));
    }
  }
  return r;
}

// from_chars leaves `v` untouched when there are no digits or the value overflows, so "" gives 0
// and "07" gives 7.
int atoiDigits(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Strips every character of `cut` from both ends: with cut "-([ ", "-(Title (" becomes "Title".
std::string_view trimCutset(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isVideoExt(std::string_view e) {
  for (auto x : kVideoExts)
    if (x == e) return true;
  return false;
}

bool isAudioExt(std::string_view e) {
  for (auto x : kAudioExts)
    if (x == e) return true;
  return false;
}

const re2::RE2& yearPattern() {
  // A year from 1900 to 2099 must have a separator before it and a separator or the end after it;
  // cleanTitle pads with spaces so a year at either end still qualifies.
  static const re2::RE2& re = compiled(R"([\s._(\[-]((?:19|20)\d{2})(?:[\s._)\]-]|$))");
  return re;
}
const re2::RE2& releaseTagPattern() {
  // Case-insensitive; the match runs from the separators before the first tag to the end of the
  // text, so cutting it drops "1080p.BluRay.x264" all at once.
  static const re2::RE2& re = compiled(
      R"((?i)[\s._-]+(2160p|1080p|720p|480p|4k|uhd|hdr|x264|x265|h\.?264|h\.?265|hevc|bluray|blu-ray|brrip|bdrip|web-?dl|webrip|hdtv|dvdrip|xvid|aac|ac3|dts|remux|proper|repack|extended|unrated).*$)");
  return re;
}
const re2::RE2& episodePattern() {
  // Three forms, each with its own groups: "S01E02" fills 1 and 2, "1x02" fills 3 and 4, "ep 5" or
  // "e5" fills only 5.
  static const re2::RE2& re =
      compiled(R"((?i)(?:s(\d{1,2})[\s._-]*e(\d{1,3})|(\d{1,2})x(\d{1,3})|(?:episode|ep|e)[\s._-]*(\d{1,3})))");
  return re;
}
const re2::RE2& seasonFolderPattern() {
  // Anchored at both ends, so the whole folder name must be the marker: "Season 2" gives 2, "S03"
  // gives 3.
  static const re2::RE2& re = compiled(R"((?i)^(?:season|sezoni|staffel|saison|s)[\s._-]*(\d{1,2})$)");
  return re;
}
const re2::RE2& subtitleLangPattern() {
  static const re2::RE2& re =
      compiled(R"((?i)\.(sq|alb|al|en|eng|it|ita|de|fr|es|tr|mk|sr|hr)(?:\.forced)?$)");
  return re;
}

// Scans back from the end; a path with no separator is returned whole, and one ending in a
// separator gives "".
std::string_view baseName(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (isSep(path[i - 1])) return path.substr(i);
  return path;
}

// "a/b/c.mkv" gives "a/b"; a path whose only separator is its first character gives "".
std::string_view dirName(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (isSep(path[i - 1])) return path.substr(0, i - 1);
  return {};
}

// The scan stops at a separator, so "dir.v1/file" has no extension, while "a.tar.gz" gives ".gz".
std::string_view extOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (isSep(c)) break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string_view stripExt(std::string_view path) {
  return path.substr(0, path.size() - extOf(path).size());
}

// Only "/" counts as a trailing separator here; an empty folder gives the name alone.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// ASCII is lowered inline; other code points go through towlower_l with a C.UTF-8 locale made
// once, and are re-encoded unchanged when that locale could not be made.
std::string lowerText(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    auto d = text::utf8Decode(s, i);
    if (!d) {
      out += s[i];
      ++i;
      continue;
    }
    char32_t cp = d->first;
    if (utf8 != locale_t(nullptr)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    text::utf8Append(out, cp);
    i += d->second;
  }
  return out;
}


// Example: "The.Matrix.1999.1080p.mkv" pads to " The.Matrix.1999.1080p ", the year match starts at
// the dot at offset 11, leaving " The.Matrix", which becomes "The Matrix" with year "1999".
TitleYear cleanTitle(std::string_view name) {
  std::string n(stripExt(name));
  TitleYear r;
  std::string title;
  std::string padded = " " + n + " ";
  if (auto m = search(yearPattern(), padded)) {
    r.year = std::string(m->group(padded, 1));
    title = padded.substr(0, m->begin);  // (" " + name) cut before the match
  } else {
    title = n;
  }
  // The tag match runs to the end, so everything from the first release tag on is removed.
  if (auto m = search(releaseTagPattern(), title)) title.erase(m->begin, m->end - m->begin);
  for (char& c : title)
    if (c == '.' || c == '_') c = ' ';
  title = text::foldSpace(title);
  // Removes dashes, open brackets and spaces left at the ends once the year or a tag was cut off.
  r.title = std::string(text::trimSpace(trimCutset(title, "-([ ")));
  return r;
}

// The folder's name wins when it gives a title and either has a year or the file's name has none:
// "Heat (1995)/heat.mkv" gives "Heat", "1995".
TitleYear movieTitle(std::string_view libraryPath, std::string_view filePath) {
  TitleYear file = cleanTitle(baseName(filePath));
  std::string_view folder = dirName(filePath);
  if (folder != libraryPath) {
    TitleYear dir = cleanTitle(std::string(baseName(folder)) + ".x");
    if (!dir.title.empty() && (!dir.year.empty() || file.year.empty())) return dir;
  }
  return file;
}

EpisodeName parseEpisode(std::string_view libraryPath, std::string_view filePath) {
  std::string rel;
  std::string lib(libraryPath);
  while (lib.size() > 1 && isSep(lib.back())) lib.pop_back();
  if (filePath.size() > lib.size() && filePath.substr(0, lib.size()) == lib &&
      (isSep(filePath[lib.size()]) || (!lib.empty() && isSep(lib.back())))) {
    rel = std::string(filePath.substr(lib.size()));
  } else {
    rel = std::string(filePath);
  }
  for (char& c : rel)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/') {
      if (i > start) parts.push_back(rel.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.empty()) parts.push_back(std::string(baseName(filePath)));

  EpisodeName e;
  const std::string& seriesName = parts.front();
  // The first element is taken as the series folder; for a file lying directly in the library,
  // that element is the file's own name.
  TitleYear s = cleanTitle(seriesName + ".x");
  e.seriesTitle = s.title;
  e.seriesYear = s.year;
  e.seriesFolder = joinPath(lib, parts.front());

  // Only the folders between the series folder and the file are checked, and the last one that
  // matches sets the season, which otherwise stays 1.
  for (size_t k = 1; k + 1 < parts.size(); ++k) {
    std::string el(text::trimSpace(parts[k]));
    if (auto m = search(seasonFolderPattern(), el)) e.season = atoiDigits(m->group(el, 1));
  }

  std::string base(baseName(filePath));
  // A season in the file name overrides the folder's; the "ep 5" form sets only the episode.
  if (auto m = search(episodePattern(), base)) {
    if (!m->group(base, 1).empty()) {
      e.season = atoiDigits(m->group(base, 1));
      e.episode = atoiDigits(m->group(base, 2));
    } else if (!m->group(base, 3).empty()) {
      e.season = atoiDigits(m->group(base, 3));
      e.episode = atoiDigits(m->group(base, 4));
    } else {
      e.episode = atoiDigits(m->group(base, 5));
    }
  }

  std::string stem(stripExt(base));
  std::string piece = stem;
  // The episode title is the text after the marker: "Show.S01E02.Pilot" leaves ".Pilot", which
  // cleans to "Pilot"; with no marker the whole stem is used.
  if (auto m = search(episodePattern(), stem)) piece = stem.substr(m->end);
  std::string t = cleanTitle(std::string(text::trimSpace(piece)) + ".x").title;
  // An empty title, or one equal to the series title ignoring case, becomes e.g. "Episode 2".
  if (t.empty() || lowerText(t) == lowerText(e.seriesTitle)) t = fmt::format("Episode {}", e.episode);
  e.title = t;
  return e;
}

}  // namespace mirvado::library
