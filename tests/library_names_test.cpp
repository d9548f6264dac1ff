// Name parsing and log text forms of the library scanner, as tables of cases.
#include <gtest/gtest.h>

#include "library/gofmt.h"
#include "library/names.h"

namespace mirvado::library {
namespace {

TEST(CleanTitle, Names) {
  struct Case {
    const char* name;
    const char* input;
    // Dots, underscores and runs of blanks become single spaces, while hyphens and inner brackets
    // stay. A leading "(" or "[" is dropped but its closing bracket is kept, as in "Movie)". A
    // release word such as 720p, BluRay or Extended ends the title in any case, even with no year.
    const char* title;
    // A year counts only as a standalone number in range, and the leftmost one wins. "Movie1999"
    // yields none, "1899" stays in the title, and "2001 A Space Odyssey (1968)" takes 2001 and
    // leaves the title empty.
    const char* year;
  } cases[] = {
      {"dotted release", "The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv", "The Matrix", "1999"},
      {"parenthesised year", "Inception (2010).mkv", "Inception", "2010"},
      {"hyphens stay", "Spider-Man - No Way Home [2021].mkv", "Spider-Man - No Way Home", "2021"},
      {"text after year dropped", "Film (1999) - Extended Cut.mkv", "Film", "1999"},
      {"leftmost year wins", "Blade Runner 2049 (2017).mkv", "Blade Runner", "2049"},
      {"year at start", "2001 A Space Odyssey (1968).mkv", "", "2001"},
      {"underscores and tags", "Movie_Name_720p_WEB-DL.mkv", "Movie Name", ""},
      {"tags after year", "Movie.2020.HDR.2160p.mkv", "Movie", "2020"},
      {"release word as prefix", "The Extended Family.avi", "The", ""},
      {"brackets", "[Group] Show - 05 [1080p].mkv", "Group] Show - 05 [1080p]", ""},
      {"folder with dot", "Dr. Who.x", "Dr Who", ""},
      {"no dot at all", "Avatar", "Avatar", ""},
      {"digit inside word", "Se7en.1995.mkv", "Se7en", "1995"},
      {"year glued to word", "Movie1999.mkv", "Movie1999", ""},
      {"year out of range", "Movie.1899.mkv", "Movie 1899", ""},
      {"release word in any case", "Movie.bLuRaY.mkv", "Movie", ""},
      {"closing bracket stays", "(Movie).mkv", "Movie)", ""},
      {"runs of blanks", "  A   B__C .mkv", "A B C", ""},
      {"unicode title", "Amélie.2001.mkv", "Amélie", "2001"},
      {"invalid utf-8 before a tag", "Bad\xff.720p.mkv", "Bad\xff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The part after the last dot is dropped whatever it is. So "Dr. Who.x" loses ".x", and its
    // inner dot becomes a space.
    auto r = cleanTitle(c.input);
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.year, c.year);
  }
}

TEST(MovieTitle, FolderOrFile) {
  struct Case {
    const char* name;
    const char* file;
    const char* title;
    const char* year;
  } cases[] = {
      {"folder with year", "/m/Inception (2010)/inception.1080p.mkv", "Inception", "2010"},
      {"folder without year, file with year", "/m/Action/Inception.2010.mkv", "Inception", "2010"},
      {"folder without year, file without", "/m/Action/Inception.mkv", "Action", ""},
      {"folder title empty", "/m/1917 (2019)/1917.2019.mkv", "", "1917"},
      {"file in the library folder", "/m/Heat.1995.mkv", "Heat", "1995"},
      {"deep folder: immediate parent counts", "/m/A/B (2001)/x.mkv", "B", "2001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The immediate parent folder is cleaned first. If it has no year, the file name is tried, and
    // if that has none too, the folder's title ("Action") is kept. "1917 (2019)" has a year, 1917,
    // so the folder wins even with an empty title. A file directly in the library folder uses its
    // own name.
    EXPECT_EQ(movieTitle("/m", c.file), (TitleYear{c.title, c.year}));
  }
}

TEST(ParseEpisode, Names) {
  struct Case {
    const char* name;
    const char* rel;
    // seriesFolder is the first path part under the library. For a file lying directly in the
    // library, that part is the file itself, so its whole name, extension included, becomes the
    // series title.
    const char* seriesFolder;
    const char* seriesTitle;
    const char* seriesYear;
    // Season is 1 and episode is 0 when nothing supplies a number.
    int season, episode;
    // With no text after the marker, or text equal to the series title in any case, the title
    // becomes "Episode N". A file with no marker, such as "Pilot", keeps its cleaned name.
    const char* title;
  } cases[] = {
      {"full form", "Breaking Bad (2008)/Season 02/Breaking.Bad.S02E03.Bit.by.a.Dead.Bee.720p.mkv",
       "/tv/Breaking Bad (2008)", "Breaking Bad", "2008", 2, 3, "Bit by a Dead Bee"},
      {"NxM form", "The Office/S3/3x04 - The Convict.avi", "/tv/The Office", "The Office", "", 3, 4,
       "The Convict"},
      {"episode word", "Show/Staffel 2/Episode 7.mkv", "/tv/Show", "Show", "", 2, 7, "Episode 7"},
      {"E form keeps season 1", "Show/Show - E12.mkv", "/tv/Show", "Show", "", 1, 12, "Episode 12"},
      {"no marker", "Show/Pilot.mkv", "/tv/Show", "Show", "", 1, 0, "Pilot"},
      {"name beats folder", "Show/Season 1/Extra/Show S05E01.mkv", "/tv/Show", "Show", "", 5, 1,
       "Episode 1"},
      {"file in library folder", "Show.S01E01.mkv", "/tv/Show.S01E01.mkv", "Show S01E01 mkv", "", 1,
       1, "Episode 1"},
      {"leftmost marker inside a word", "Castle (2009)/Season 2/Castle.2009.S02E03.mkv",
       "/tv/Castle (2009)", "Castle", "2009", 2, 200, "9 S02E03"},
      {"season folder must match whole", "Show/Season 1 extras/S01E02.mkv", "/tv/Show", "Show", "", 1,
       2, "Episode 2"},
      {"specials folder", "Show/Specials/Ep 3.mkv", "/tv/Show", "Show", "", 1, 3, "Episode 3"},
      {"deeper season folder wins", "Show/Season 2/S3/Ep 1.mkv", "/tv/Show", "Show", "", 3, 1,
       "Episode 1"},
      {"title equal to series in other case", "Show/Ep 4 - SHOW.mkv", "/tv/Show", "Show", "", 1, 4,
       "Episode 4"},
      {"season folder trimmed", "Show/ Saison 4 /Ep 2.mkv", "/tv/Show", "Show", "", 4, 2,
       "Episode 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A season marker in the file name beats any season folder. Among folders, the deepest one
    // that is wholly a season name, after trimming (" Saison 4 ", "S3"), is used. "Season 1
    // extras" does not count.
    auto e = parseEpisode("/tv", std::string("/tv/") + c.rel);
    EXPECT_EQ(e.seriesFolder, c.seriesFolder);
    EXPECT_EQ(e.seriesTitle, c.seriesTitle);
    EXPECT_EQ(e.seriesYear, c.seriesYear);
    EXPECT_EQ(e.season, c.season);
    EXPECT_EQ(e.episode, c.episode);
    EXPECT_EQ(e.title, c.title);
  }
}

// Library paths as stored may be empty, the root, or end in "/".
TEST(ParseEpisode, OddLibraryPaths) {
  struct Case {
    const char* name;
    // With an empty library path, the series folder is the first part without its leading slash
    // ("x"). With "/" or "/tv/", it is the library path plus the first part ("/Show", "/tv/Show").
    const char* lib;
    const char* file;
    const char* seriesFolder;
    const char* seriesTitle;
    int season, episode;
    // "\n\nd A" cleans to "d A", the same as its series title, so it becomes "Episode 0" rather
    // than keeping its name.
    const char* title;
  } cases[] = {
      {"empty library path", "", "/x/Show/S01E02.mkv", "x", "x", 1, 2, "Episode 2"},
      {"empty library path, a name without folders", "", "\n\nd A", "\n\nd A", "d A", 1, 0, "Episode 0"},
      {"root folder", "/", "/Show/S01E02.mkv", "/Show", "Show", 1, 2, "Episode 2"},
      {"trailing slash", "/tv/", "/tv/Show/S01E02.mkv", "/tv/Show", "Show", 1, 2, "Episode 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parseEpisode(c.lib, c.file);
    EXPECT_EQ(e.seriesFolder, c.seriesFolder);
    EXPECT_EQ(e.seriesTitle, c.seriesTitle);
    EXPECT_EQ(e.season, c.season);
    EXPECT_EQ(e.episode, c.episode);
    EXPECT_EQ(e.title, c.title);
  }
}

TEST(Names, ExtensionsAndPaths) {
  struct Case {
    const char* name;
    // Only the last dot in the final path element counts, so "Film.en.srt" gives ".srt" and a dot
    // in a folder gives nothing. Both "/" and "\" separate elements. A name that is only ".mkv"
    // counts entirely as an extension.
    const char* path;
    const char* ext;
    const char* base;
  } cases[] = {
      {"plain", "/a/b/Film.mkv", ".mkv", "Film.mkv"},
      {"two dots", "/a/Film.en.srt", ".srt", "Film.en.srt"},
      {"dot only in folder", "/a.b/Film", "", "Film"},
      {"backslash separator", "D:\\x.y\\Film", "", "Film"},
      {"hidden file", "/a/.mkv", ".mkv", ".mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extOf(c.path), c.ext);
    EXPECT_EQ(baseName(c.path), c.base);
  }
  for (const char* e : {".mp4", ".mkv", ".avi", ".mov", ".m4v", ".webm", ".ts", ".m2ts", ".wmv", ".mpg",
                        ".mpeg"})
    EXPECT_TRUE(isVideoExt(e)) << e;
  for (const char* e : {".mp3", ".flac", ".m4a", ".aac", ".ogg", ".opus", ".wav", ".wma"})
    EXPECT_TRUE(isAudioExt(e)) << e;
  EXPECT_FALSE(isVideoExt(".MKV"));  // callers lower-case first
  EXPECT_FALSE(isVideoExt(".mp3"));
  EXPECT_FALSE(isAudioExt(".mkv"));
}

TEST(Names, LowerText) {
  // Non-ASCII capitals are lowered too. Every Σ becomes σ, with no final-sigma form, and ß is left
  // as it is.
  EXPECT_EQ(lowerText("ÄÖÜ Straße ΣΑΣ"), "äöü straße σασ");
  EXPECT_EQ(lowerText("A\xffZ"), "a\xffz");  // invalid bytes are kept
  EXPECT_EQ(lowerText("/Movies/Film.MKV"), "/movies/film.mkv");
}

TEST(GoText, Quote) {
  struct Case {
    const char* name;
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "Movies", "\"Movies\""},
      {"quotes and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", "a\nb\tc\x01", "\"a\\nb\\tc\\x01\""},
      {"delete", "\x7f", "\"\\x7f\""},
      {"unicode kept", "Filmé 日本", "\"Filmé 日本\""},
      {"invalid byte", "a\xff", "\"a\\xff\""},
      {"no-break space", "a\u00a0b", "\"a\\u00a0b\""},
      {"line separator", "\u2028", "\"\\u2028\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

TEST(GoText, Durations) {
  // All four are nanosecond counts, so 1500 * ms is 1.5e9 ns.
  constexpr int64_t ms = 1000000, s = 1000 * ms, m = 60 * s, h = 60 * m;
  struct Case {
    const char* name;
    int64_t ns;
    // Hours always show minutes and seconds ("1h0m0s"), and minutes always show seconds. Below one
    // second the largest unit that fits is used, as in 350ms, 1.2µs and 7ns.
    const char* out;
  } cases[] = {
      {"zero", 0, "0s"},
      {"seconds", 42 * s, "42s"},
      {"minutes", m + 5 * s, "1m5s"},
      {"hours keep zero minutes", 2 * h + 3 * s, "2h0m3s"},
      {"whole hour", h, "1h0m0s"},
      {"fraction of a second", 1500 * ms, "1.5s"},
      {"milliseconds", 350 * ms, "350ms"},
      {"microseconds", 1200, "1.2\u00b5s"},
      {"nanoseconds", 7, "7ns"},
      {"minute with fraction", m + 500 * ms, "1m0.5s"},
      {"negative", -42 * s, "-42s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(durationText(c.ns), c.out);
  }
  // A half rounds up: 64.499 s gives 64 s ("1m4s"), 64.5 s gives 65 s ("1m5s"), and 0.4 s gives
  // "0s".
  EXPECT_EQ(durationText(roundToSecond(64 * s + 499 * ms)), "1m4s");
  EXPECT_EQ(durationText(roundToSecond(64 * s + 500 * ms)), "1m5s");
  EXPECT_EQ(durationText(roundToSecond(400 * ms)), "0s");
}

}  // namespace
}  // namespace mirvado::library
