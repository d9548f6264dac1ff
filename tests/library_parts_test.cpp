// The scanner's smaller parts on real folders: sidecar subtitles, image
// precedence, tool lookup, the state record, and the TMDB text forms.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "library/library.h"
#include "library/tags.h"
#include "store/store.h"
#include "support/media.h"

namespace mirvado::library {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own temporary folder and removes it afterwards. The
// table-driven tests call SetUp and TearDown themselves inside their loops, so every case starts
// from a new, empty folder.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override { dir = test::makeTempDir("mirvado-parts"); }
  // The error_code overload is used so that a failed removal cannot throw out of teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes a one-byte file at a path relative to dir and returns the full path, which the
  // expectations compare against.
  std::string touch(const std::string& rel) {
    std::string p = dir + "/" + rel;
    test::writeFile(p, "x");
    return p;
  }
  std::string dir;
};

// Every listed file lies beside Film.mkv, and the expected list is in byte order of the file
// names. That is why "Film.ALB.srt" comes before "Film.al.srt" ('A' sorts before 'a'), and why
// both map to "sq". Untagged names like "Film.srt" and unknown tags like "spa" come out as "en".
TEST_F(Folder, SidecarSubtitles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // beside Film.mkv
    std::vector<std::pair<std::string, std::string>> want;  // lang, file name, in order
  } cases[] = {
      {"none", {"Film.nfo"}, {}},
      {"language table",
       {"Film.ALB.srt", "Film.de.forced.srt", "Film.en.srt", "Film.eng.srt", "Film.srt", "Film.spa.srt",
        "Film.ita.vtt", "Film.al.srt", "Film.sq.srt", "Film.hr.srt"},
       {{"sq", "Film.ALB.srt"}, {"sq", "Film.al.srt"}, {"de", "Film.de.forced.srt"}, {"en", "Film.en.srt"},
        {"en", "Film.eng.srt"}, {"hr", "Film.hr.srt"}, {"it", "Film.ita.vtt"}, {"en", "Film.spa.srt"},
        {"sq", "Film.sq.srt"}, {"en", "Film.srt"}}},  // byte order of the names
      {"extension in any case; other formats not taken", {"Film.SRT", "Film.sub", "Film.ass"},
       {{"en", "Film.SRT"}}},
      {"prefix match takes a longer name", {"Film 2.en.srt"}, {{"en", "Film 2.en.srt"}}},
      {"prefix must match in letter case", {"film.en.srt"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps the previous case's files from being picked up.
    SetUp();
    std::string media = touch("Film.mkv");
    for (const auto& f : c.files) touch(f);
    std::string got = sidecarSubs(media);
    // When nothing is found the result is an empty string, not an empty JSON array.
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      nlohmann::json want = nlohmann::json::array();
      // Paths in the answer are full paths, and dump() without an indent gives nlohmann's compact
      // form.
      for (const auto& [lang, file] : c.want) want.push_back({{"lang", lang}, {"path", dir + "/" + file}});
      EXPECT_EQ(got, want.dump());
      // A space before a quote would mean non-compact separators, such as ", \"" or ": \"".
      EXPECT_EQ(got.find(' ' + std::string("\"")), std::string::npos);  // compact
      // An rfind at position 0 is a starts-with check: the text must open with an object whose
      // first key is "lang".
      EXPECT_EQ(got.rfind("[{\"lang\":", 0), 0u);
    }
    TearDown();
  }
}

// Brackets, '*' and '?' in the media name must match only themselves. "Show 2.en.srt" does not
// begin with the whole stem "Show [2019] * ?", so it is left out.
TEST_F(Folder, SidecarSubtitlesWithPatternCharacters) {
  std::string media = touch("Show [2019] * ?.mkv");
  touch("Show [2019] * ?.en.srt");
  touch("Show 2.en.srt");
  EXPECT_EQ(sidecarSubs(media),
            nlohmann::json::array({{{"lang", "en"}, {"path", dir + "/Show [2019] * ?.en.srt"}}}).dump());
}

// Each case lays out files, runs artwork for one movie row, and reads back the poster and backdrop
// columns. ownFolder decides whether folder-wide names like poster.jpg or fanart.webp may be used.
TEST_F(Folder, ImagePrecedence) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* movie;  // relative media path
    bool ownFolder;
    const char* poster;    // relative, "" for none
    const char* backdrop;  // relative, "" for none
  } cases[] = {
      {"file-named poster", {"F/Film.jpg"}, "F/Film.mkv", true, "F/Film.jpg", ""},
      {"-poster beats the bare name", {"F/Film.jpg", "F/Film-poster.png"}, "F/Film.mkv", true,
       "F/Film-poster.png", ""},
      {"-fanart beats -backdrop", {"F/Film-backdrop.jpg", "F/Film-fanart.jpg"}, "F/Film.mkv", true, "",
       "F/Film-fanart.jpg"},
      {"extension order jpg before png", {"F/Film.png", "F/Film.jpg"}, "F/Film.mkv", true, "F/Film.jpg", ""},
      {"folder art in its own folder", {"F/poster.jpg", "F/fanart.webp"}, "F/Film.mkv", true, "F/poster.jpg",
       "F/fanart.webp"},
      {"folder names in order", {"F/front.jpg", "F/folder.png"}, "F/Film.mkv", true, "F/folder.png", ""},
      {"folder art ignored beside the library", {"poster.jpg", "fanart.jpg"}, "Film.mkv", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A new database is opened in each case's fresh folder, so the ids written below start from 1
    // again.
    auto s = store::Store::Open(dir + "/db.sqlite");
    ASSERT_TRUE(s.has_value());
    auto& db = **s;
    Library lib(db, dir + "/data");
    // With both tool paths empty, artwork can only take images already on disk.
    lib.setTools("", "");  // no frame grab here
    (void)db.Exec2("INSERT INTO libraries(name,kind,path) VALUES('L','movies',?)", {dir});
    int64_t id = db.Exec2("INSERT INTO items(library_id,kind,title,key) VALUES(1,'movie','x','k')")
                     .value()
                     .lastInsertId;
    for (const auto& f : c.files) touch(f);
    lib.artwork(id, dir + "/" + c.movie, c.ownFolder);
    // An empty expected path stays empty. Combined with value_or("?"), a NULL column fails both an
    // empty expectation and a path expectation.
    auto rel = [&](const char* r) { return std::string(r).empty() ? std::string() : dir + "/" + r; };
    EXPECT_EQ(db.queryText("SELECT poster FROM items WHERE id=?", {id}).value().value_or("?"), rel(c.poster));
    EXPECT_EQ(db.queryText("SELECT backdrop FROM items WHERE id=?", {id}).value().value_or("?"),
              rel(c.backdrop));
    TearDown();
  }
}

// Executables are added one at a time, and each new one wins over the last. The order shown is:
// nothing, then a PATH entry, then an "ffmpeg" subfolder of exeDir, then exeDir itself.
TEST_F(Folder, FindTool) {
  auto exe = [&](const std::string& rel) {
    std::string p = touch(rel);
    fs::permissions(p, fs::perms(0755));
    return p;
  };
  std::string exeDir = dir + "/app", pathA = dir + "/pa", pathB = dir + "/pb";
  fs::create_directories(exeDir);
  fs::create_directories(pathA);
  // The search path holds pb, which does not exist until exe creates a file in it. It also holds a
  // relative entry and two empty entries; none of these may make the lookup fail.
  std::string path = pathA + ":" + pathB + ":relative::";

  EXPECT_EQ(findToolIn("ffprobe", exeDir, path), "");
  std::string onPath = exe("pb/ffprobe");
  // This file comes first on the search path but lacks execute permission, so the later pb entry
  // is returned.
  touch("pa/ffprobe");  // not executable: passed over
  EXPECT_EQ(findToolIn("ffprobe", exeDir, path), onPath);
  std::string sub = exe("app/ffmpeg/ffprobe");
  EXPECT_EQ(findToolIn("ffprobe", exeDir, path), sub);
  std::string beside = exe("app/ffprobe");
  EXPECT_EQ(findToolIn("ffprobe", exeDir, path), beside);

  // The subfolder "ffmpeg" is not the tool ffmpeg; the tool inside it is.
  EXPECT_EQ(findToolIn("ffmpeg", exeDir, path), "");
  std::string inSub = exe("app/ffmpeg/ffmpeg");
  EXPECT_EQ(findToolIn("ffmpeg", exeDir, path), inSub);
  // A folder on PATH named like the tool is not the tool either.
  fs::create_directories(pathA + "/ffserver");
  EXPECT_EQ(findToolIn("ffserver", exeDir, path), "");
}

// Checks the state record of a library with no scan yet, then after a scan that finds no
// libraries.
TEST_F(Folder, StateRecord) {
  auto s = store::Store::Open(dir + "/db.sqlite");
  ASSERT_TRUE(s.has_value());
  Library lib(**s, dir);
  // "ffmpeg" stays false while only the ffprobe path is set.
  lib.setTools("/x/ffprobe", "");
  EXPECT_EQ(lib.State().toJson(), nlohmann::json::parse(R"({"running":false,"status":"idle","progress":0,
            "total":0,"last_run":"","ffmpeg":false,"queued":0})"));
  lib.setTools("/x/ffprobe", "/x/ffmpeg");
  lib.ScanAll();  // no libraries: ends at once and sets last_run
  auto st = lib.State().toJson();
  EXPECT_EQ(st["ffmpeg"], true);
  EXPECT_EQ(st["status"], "idle");
  std::string lastRun = st["last_run"];
  // RFC 3339 with whole seconds gives 20 characters when the zone is written as 'Z'
  // (2026-12-14T12:05:07Z), or 25 with a "+hh:mm" offset.
  EXPECT_EQ(lastRun.size() == 20 || lastRun.size() == 25, true) << lastRun;
  lib.Scan();  // two offers while nothing takes them: neither blocks
  lib.Scan();
}

// TZ is changed for each case and restored or unset at the end, so later tests in the same binary
// see the original zone.
TEST(LibraryText, Rfc3339Local) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto t = std::chrono::system_clock::from_time_t(1797249907);  // 2026-12-14 12:05:07 UTC
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2026-12-14T12:05:07Z"},
      {"Europe/Berlin", "2026-12-14T13:05:07+01:00"},
      {"America/St_Johns", "2026-12-14T08:35:07-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // tzset makes the C library re-read TZ before local time is computed.
    tzset();
    // The 900 ms are dropped, not rounded: 12:05:07.9 still prints as 12:05:07. St_Johns shows a
    // half-hour offset written with sign, hours and minutes.
    EXPECT_EQ(rfc3339Local(t + std::chrono::milliseconds(900)), c.want);
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Only a plain positive whole number is taken; a leading plus and leading zeros are accepted.
// Zero, negatives, fractions, a leading space, empty text and letters all fall back to 6.
TEST(LibraryText, ScanHours) {
  struct Case {
    const char* in;
    int hours;
  } cases[] = {{"6", 6}, {"1", 1}, {"24", 24}, {"0", 6}, {"-1", 6}, {"-2", 6}, {"1.5", 6},
               {" 1", 6}, {"", 6},  {"abc", 6}, {"+3", 3}, {"007", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(scanHours(c.in), c.hours);
  }
}

// Ratings keep one decimal. 7.66 rounds up to 7.7. The exact halves 7.25 and 7.75 go to the even
// digit (7.2, 7.8). 9.95, stored as a double just below itself, goes down to 9.9. Zero and
// negative ratings give no text.
TEST(LibraryText, TmdbForms) {
  struct Rating {
    double v;
    const char* want;
  } ratings[] = {{8, "8.0"}, {7.66, "7.7"}, {7.25, "7.2"}, {7.75, "7.8"}, {0, ""}, {-1, ""}, {9.95, "9.9"}};
  for (const auto& r : ratings) {
    SCOPED_TRACE(r.v);
    EXPECT_EQ(ratingText(r.v), r.want);
  }
  // Known ids become names joined by ", " in the given order, and unknown ids such as 10770 are
  // dropped. An empty list gives an empty string.
  EXPECT_EQ(genreNames({28, 12, 10770}), "Action, Adventure");
  EXPECT_EQ(genreNames({10765, 878}), "Sci-Fi & Fantasy, Sci-Fi");
  EXPECT_EQ(genreNames({}), "");
  // Keys come out sorted, not in the given order. A space becomes '+', and é is sent as its UTF-8
  // bytes %C3%A9. '&', ':' and '/' are percent-encoded so they cannot split or bend the form.
  EXPECT_EQ(formEncode({{"query", "Amélie & Co: 1/2"}, {"api_key", "k"}, {"language", "en-US"}}),
            "api_key=k&language=en-US&query=Am%C3%A9lie+%26+Co%3A+1%2F2");
}

TEST(LibraryText, PicExt) {
  // The content type is matched without regard to case; anything other than PNG, including GIF and
  // an empty type, gives "jpg".
  EXPECT_EQ(picExt({"image/png", "x"}), "png");
  EXPECT_EQ(picExt({"IMAGE/PNG", "x"}), "png");
  EXPECT_EQ(picExt({"image/jpeg", "x"}), "jpg");
  EXPECT_EQ(picExt({"image/gif", "x"}), "jpg");
  EXPECT_EQ(picExt({"", "x"}), "jpg");
}

// What is beside the media counts only when it is a regular file (a link to one
// included): a named pipe or a folder under an image or subtitle name would be
// stored and later read by whoever serves it.
TEST_F(Folder, SidecarsAndImagesAreRegularFilesOnly) {
  // real.srt and real.jpg serve only as targets for the symbolic links made below.
  std::string media = touch("Film.mkv");
  touch("real.srt");
  touch("real.jpg");
  auto fifo = [&](const std::string& rel) { ASSERT_EQ(::mkfifo((dir + "/" + rel).c_str(), 0644), 0); };
  fifo("Film.en.srt");
  fifo("Film-poster.jpg");
  fifo("poster.jpg");
  fs::create_directories(dir + "/Film.fr.srt");
  fs::create_directories(dir + "/Film.jpg");
  fs::create_symlink(dir + "/real.srt", dir + "/Film.it.srt");
  fs::create_symlink(dir + "/missing.srt", dir + "/Film.de.srt");
  fs::create_symlink(dir + "/real.jpg", dir + "/Film-fanart.jpg");
  // Only Film.it.srt, a link to a regular file, is listed. The pipe "en", the folder "fr" and the
  // dangling link "de" are all passed over.
  EXPECT_EQ(sidecarSubs(media),
            nlohmann::json::array({{{"lang", "it"}, {"path", dir + "/Film.it.srt"}}}).dump());
  // Every candidate for these names is a pipe or a folder, so no image is found.
  EXPECT_EQ(findImage(dir, {"Film-poster", "Film", "poster"}), "");
  EXPECT_EQ(findImage(dir, {"Film-fanart"}), dir + "/Film-fanart.jpg");
}

// Tags are read without ever waiting on a pipe, and every descriptor opened for
// them is closed again.
TEST_F(Folder, TagsOfSpecialFilesAndNoDescriptorLeak) {
  // Counts this process's open descriptors on Linux. The iterator's own descriptor is counted in
  // both calls, so it cancels out of the comparison.
  auto openFds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  std::string pipe = dir + "/pipe.mp3";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  fs::create_directories(dir + "/folder.mp3");
  std::string mp3 = dir + "/tone.mp3";
  test::copyFile(test::media().mp3, mp3);
  test::tagFile(mp3, {"Title", "Artist", "", "Album", "", 2001, 4, std::nullopt});

  // Opening a named pipe for reading can block until a writer appears, so the reads run on their
  // own thread. The main thread polls for at most 3000 × 10 ms = 30 s.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (const auto& p : {pipe, dir + "/folder.mp3", dir + "/missing.mp3"}) {
      SCOPED_TRACE(p);
      EXPECT_FALSE(readTags(p).has_value());
    }
    done = true;
  });
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    // A reader blocked on a pipe cannot be released: end the binary, not hang it.
    std::fprintf(stderr, "FATAL: reading tags waited on a named pipe for 30 s\n");
    std::abort();
  }
  reader.join();

  // The count is taken after the special-file reads. Each of the 20 reads below opening one
  // descriptor without closing it would show as 20 more.
  size_t before = openFds();
  for (int i = 0; i < 20; ++i) {
    auto t = readTags(mp3);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->title, "Title");
    EXPECT_EQ(t->track, 4u);
  }
  EXPECT_EQ(openFds(), before);
}

// parseProbe needs a JSON object at the top; members of the wrong type are ignored rather than
// rejected. mjpeg and png video streams count as pictures and are passed over. The first other
// video codec and the first audio codec are taken, so opus wins over aac. Duration is read only
// from a string that parses to a finite number; otherwise it is 0.
TEST(LibraryText, ProbeReport) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    ProbeInfo want;
  } cases[] = {
      {"usual report",
       R"({"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}],
           "format":{"format_name":"matroska,webm","duration":"4.000000"}})",
       true, {4.0, "h264", "aac", "matroska,webm"}},
      {"cover picture passed over",
       R"({"streams":[{"codec_type":"video","codec_name":"mjpeg"},{"codec_type":"video","codec_name":"png"},
           {"codec_type":"video","codec_name":"hevc"},{"codec_type":"audio","codec_name":"opus"},
           {"codec_type":"audio","codec_name":"aac"}]})",
       true, {0, "hevc", "opus", ""}},
      {"only a picture", R"({"streams":[{"codec_type":"video","codec_name":"mjpeg"},{"codec_type":"audio","codec_name":"mp3"}],"format":{"duration":"1.5"}})",
       true, {1.5, "", "mp3", ""}},
      {"duration not a number", R"({"format":{"duration":"N/A","format_name":"mp3"}})", true, {0, "", "", "mp3"}},
      {"duration infinite", R"({"format":{"duration":"inf"}})", true, {0, "", "", ""}},
      {"duration nan", R"({"format":{"duration":"nan"}})", true, {0, "", "", ""}},
      {"duration as a JSON number is not read", R"({"format":{"duration":12}})", true, {0, "", "", ""}},
      {"members of the wrong type",
       R"({"format":"x","streams":{"codec_type":"video"}})", true, {0, "", "", ""}},
      {"streams that are not objects", R"({"streams":[1,"a",null,[],{"codec_type":"audio"}]})", true,
       {0, "", "", ""}},
      {"empty object", "{}", true, {}},
      {"an array", "[]", false, {}},
      {"not JSON", "ffprobe: error", false, {}},
      {"empty output", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseProbe(c.json);
    // Cases that fail to parse stop here, so their want values are never compared.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LibraryText, TmdbAnswer) {
  struct Case {
    const char* name;
    const char* json;
    const char* year;  // from the file name
    bool ok;
    TmdbMatch want;
  } cases[] = {
      {"movie result",
       R"({"results":[{"title":"Heat","overview":"LA.","release_date":"1995-12-15","vote_average":8.25,
           "genre_ids":[28,80,10770],"poster_path":"/p.jpg","backdrop_path":"/b.jpg"},{"title":"Other"}]})",
       "", true, {"Heat", "1995", "LA.", "Action, Crime", "8.2", "/p.jpg", "/b.jpg"}},
      {"series result, year from the name kept",
       R"({"results":[{"name":"Show","first_air_date":"2008-01-20","vote_average":0}]})", "2007", true,
       {"Show", "2007", "", "", "", "", ""}},
      {"short date gives no year", R"({"results":[{"title":"T","release_date":"199"}]})", "", true,
       {"T", "", "", "", "", "", ""}},
      {"no title: the parsed one", R"({"results":[{"overview":"o"}]})", "", true,
       {"Parsed", "", "o", "", "", "", ""}},
      {"members of the wrong type",
       R"({"results":[{"title":7,"genre_ids":"28","vote_average":"9","poster_path":["/p"],"release_date":2001}]})",
       "", true, {"Parsed", "", "", "", "", "", ""}},
      {"genre ids of mixed types", R"({"results":[{"genre_ids":[18,"35",1.5,null,-1,99]}]})", "", true,
       {"Parsed", "", "", "Drama, Documentary", "", "", ""}},
      {"empty results", R"({"results":[]})", "", false, {}},
      {"no results member (an error answer)", R"({"status_code":7,"status_message":"Invalid API key"})", "",
       false, {}},
      {"results not an array", R"({"results":{"title":"x"}})", "", false, {}},
      {"first result not an object", R"({"results":["x",{"title":"y"}]})", "", false, {}},
      {"not JSON", "<html>", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "Parsed" is the title from the file name, used whenever the answer has no usable string
    // title.
    auto got = parseTmdbAnswer(c.json, "Parsed", c.year);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace mirvado::library
