// The library scanner end to end: real SQLite file, real ffprobe and ffmpeg on
// generated media, a local fake TMDB over HTTP. Each test has its own folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/log.h"
#include "library/library.h"
#include "library/names.h"
#include "store/store.h"
#include "support/library_fake_tmdb.h"
#include "support/media.h"

namespace mirvado::library {
namespace {

namespace fs = std::filesystem;
using test::media;
using namespace std::chrono_literals;

// What the fake TMDB answers: a search result per title, images as bytes.
struct TmdbData {
  std::map<std::string, nlohmann::json> results;  // by query text
  std::string image = "TMDB-IMAGE-BYTES";
  bool imagesFail = false;
  // Oversized answers: padding up to this many bytes (0: none), with or without a
  // Content-Length; the poster padding applies to w500 images only.
  size_t searchPad = 0, posterPad = 0;
  bool noLength = false;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = test::makeTempDir("mirvado-scan");
    dataDir = tmp + "/data";
    fs::create_directories(dataDir);
    auto s = store::Store::Open(dataDir + "/mirvado.db");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    db = std::move(*s);
    tmdbServer = std::make_unique<test::FakeTmdb>([this](const std::string& target) {
      return answer(target);
    });
    probeLog = tmp + "/ffprobe.log";
    ffmpegLog = tmp + "/ffmpeg.log";
    fs::create_directories(tmp + "/bin");
    lib = std::make_unique<Library>(*db, dataDir);
    std::string realProbe = findTool("ffprobe"), realFfmpeg = findTool("ffmpeg");
    ASSERT_FALSE(realProbe.empty());
    ASSERT_FALSE(realFfmpeg.empty());
    lib->setTools(test::recordingTool(tmp + "/bin", "ffprobe", realProbe, probeLog),
                  test::recordingTool(tmp + "/bin", "ffmpeg", realFfmpeg, ffmpegLog));
    lib->setTmdbBases(tmdbServer->base(), tmdbServer->base());
    // Most tests check what a pass leaves behind as soon as it returns; the
    // background queue has tests of its own.
    lib->setBackground(false);
    logPath = tmp + "/server.log";
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    log::setFd(logFd);
  }
  void TearDown() override {
    log::setFd(-1);
    if (logFd >= 0) ::close(logFd);
    lib.reset();
    tmdbServer.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  test::FakeTmdb::Reply answer(const std::string& target) {
    std::lock_guard l(tmdbMu);
    if (target.rfind("/3/search/", 0) == 0) {
      std::string query;
      re2::RE2::PartialMatch(target, R"([?&]query=([^&]*))", &query);
      for (auto& c : query)
        if (c == '+') c = ' ';
      auto it = tmdb.results.find(query);
      nlohmann::json body = {{"results", nlohmann::json::array()}};
      if (it != tmdb.results.end()) body["results"].push_back(it->second);
      return {200, "application/json", body.dump(), tmdb.searchPad, tmdb.noLength};
    }
    if (tmdb.imagesFail) return {404, "text/plain", "not found"};
    if (target.rfind("/t/p/w500", 0) == 0) return {200, "image/jpeg", tmdb.image, tmdb.posterPad, tmdb.noLength};
    return {200, "image/jpeg", tmdb.image};
  }

  int64_t addLibrary(const std::string& name, const std::string& kind, const std::string& path) {
    auto r = db->Exec2("INSERT INTO libraries(name,kind,path) VALUES(?,?,?)", {name, kind, path});
    EXPECT_TRUE(r.has_value());
    return r ? r->lastInsertId : 0;
  }

  struct Row {
    int64_t id = 0, parent = 0, size = 0, mtime = 0;
    std::string kind, title, sortTitle, year, overview, genres, rating, artist, album, path, poster,
        backdrop, subtitles, videoCodec, audioCodec, container, addedAt;
    int season = 0, episode = 0, track = 0;
    double duration = 0;
  };
  std::optional<Row> item(const std::string& key) {
    std::optional<Row> out;
    auto q = db->queryRow(
        "SELECT id,COALESCE(parent_id,0),size,mtime,kind,title,sort_title,year,overview,genres,rating,"
        "artist,album,path,poster,backdrop,subtitles,video_codec,audio_codec,container,added_at,season,"
        "episode,track,duration FROM items WHERE key=?",
        {key}, [&](const store::Row& r) {
          Row x;
          x.id = r.i64(0), x.parent = r.i64(1), x.size = r.i64(2), x.mtime = r.i64(3);
          x.kind = r.text(4), x.title = r.text(5), x.sortTitle = r.text(6), x.year = r.text(7);
          x.overview = r.text(8), x.genres = r.text(9), x.rating = r.text(10), x.artist = r.text(11);
          x.album = r.text(12), x.path = r.text(13), x.poster = r.text(14), x.backdrop = r.text(15);
          x.subtitles = r.text(16), x.videoCodec = r.text(17), x.audioCodec = r.text(18);
          x.container = r.text(19), x.addedAt = r.text(20);
          x.season = static_cast<int>(r.i64(21)), x.episode = static_cast<int>(r.i64(22));
          x.track = static_cast<int>(r.i64(23)), x.duration = r.f64(24);
          out = x;
        });
    EXPECT_TRUE(q.has_value());
    return out;
  }
  int64_t count(const std::string& where) {
    return db->queryInt("SELECT COUNT(*) FROM items WHERE " + where).value().value_or(-1);
  }
  std::vector<std::string> keys() {
    std::vector<std::string> k;
    (void)db->query("SELECT key FROM items ORDER BY key", {}, [&](const store::Row& r) { k.push_back(r.text(0)); });
    return k;
  }
  size_t probes() { return test::recordedRuns(probeLog).size(); }
  size_t ffmpegRuns() { return test::recordedRuns(ffmpegLog).size(); }
  std::vector<std::string> searches() { return tmdbServer->targetsStartingWith("/3/search/"); }
  std::string logText() { return test::readFile(logPath); }
  std::string key(const std::string& prefix, const std::string& path) { return prefix + lowerText(path); }

  std::string tmp, dataDir, probeLog, ffmpegLog, logPath;
  int logFd = -1;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Library> lib;
  std::mutex tmdbMu;
  TmdbData tmdb;
  std::unique_ptr<test::FakeTmdb> tmdbServer;
};

TEST_F(ScanTest, MoviesWalkKeysAndProbe) {
  std::string root = tmp + "/Movies";
  const auto& m = media();
  std::vector<std::string> taken = {
      root + "/Inception (2010)/inception.1080p.mkv",
      root + "/Heat.1995.mkv",
      root + "/Sample/Real.Film.2001.mkv",  // a folder named Sample is entered
      root + "/Loud.FILM.MKV",              // extensions match in any case
      root + "/._Dotted.mkv",               // the dot rule is for folders only
  };
  std::vector<std::string> ignored = {
      root + "/Extras/Bonus.mkv",         root + "/.thumbnails/x.mkv", root + "/Featurettes/f.mkv",
      root + "/SAMPLES/s.mkv",            root + "/Film/film-SAMPLE.mkv", root + "/song.mp3",
      root + "/notes.txt",
  };
  for (const auto& p : taken) test::copyFile(m.video, p);
  for (const auto& p : ignored) test::copyFile(m.video, p);
  addLibrary("Movies \"HD\"", "movies", root + "/");  // a stored trailing "/" is harmless

  lib->ScanAll();

  EXPECT_EQ(count("kind='movie'"), 5);
  auto inc = item(key("m:", root + "/Inception (2010)/inception.1080p.mkv"));
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->title, "Inception");
  EXPECT_EQ(inc->sortTitle, "inception");
  EXPECT_EQ(inc->year, "2010");
  EXPECT_EQ(inc->parent, 0);
  EXPECT_EQ(inc->size, static_cast<int64_t>(fs::file_size(m.video)));
  EXPECT_EQ(inc->mtime, fileInfo(inc->path).second);
  EXPECT_EQ(inc->videoCodec, "h264");
  EXPECT_EQ(inc->audioCodec, "aac");
  EXPECT_EQ(inc->container, "matroska,webm");
  EXPECT_NEAR(inc->duration, 4.0, 0.2);
  auto heat = item(key("m:", root + "/Heat.1995.mkv"));
  ASSERT_TRUE(heat);
  EXPECT_EQ(heat->title, "Heat");  // lies in the library folder: its own name counts
  auto loud = item(key("m:", root + "/Loud.FILM.MKV"));
  ASSERT_TRUE(loud);
  EXPECT_EQ(loud->path, root + "/Loud.FILM.MKV");

  // One probe per file, in byte order of the paths.
  auto runs = test::recordedRuns(probeLog);
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-v", "error", "-show_entries",
                                               "format=duration,format_name:stream=codec_type,codec_name",
                                               "-of", "json", root + "/._Dotted.mkv"}));
  auto st = lib->State();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.status, "idle");
  EXPECT_EQ(st.progress, 5);
  EXPECT_EQ(st.total, 5);
  EXPECT_FALSE(st.lastRun.empty());
  EXPECT_TRUE(db->queryText("SELECT last_scan FROM libraries").value().has_value());
  std::string log = logText();
  EXPECT_NE(log.find("scan \"Movies \\\"HD\\\"\" (movies): 5 files"), std::string::npos) << log;
  EXPECT_TRUE(RE2::PartialMatch(log, R"(scan "Movies \\"HD\\"" done in \d+s\n)")) << log;
}

TEST_F(ScanTest, SecondPassUnchangedThenChangedFile) {
  std::string root = tmp + "/Movies";
  std::string film = root + "/Inception (2010)/Inception.mkv";
  test::copyFile(media().video, film);
  addLibrary("Movies", "movies", root);
  db->SetSetting("tmdb_key", " k1 ");
  tmdb.results["Inception"] = {{"title", "Inception (TMDB)"}, {"overview", "Dreams."},
                               {"release_date", "2010-07-16"}, {"vote_average", 8.0},
                               {"genre_ids", {28, 878}}, {"backdrop_path", "/b.jpg"}};

  lib->ScanAll();
  auto first = item(key("m:", film));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Inception (TMDB)");
  EXPECT_EQ(first->genres, "Action, Sci-Fi");
  EXPECT_EQ(first->rating, "8.0");
  size_t p1 = probes(), f1 = ffmpegRuns(), s1 = searches().size();
  EXPECT_EQ(p1, 1u);
  EXPECT_EQ(f1, 2u);  // frame grab and composed poster
  EXPECT_EQ(s1, 1u);

  // Unchanged: no probe, no artwork, no lookup; enrichment kept; only seen moves.
  int64_t seenBefore = db->queryInt("SELECT seen FROM items WHERE id=?", {first->id}).value().value();
  lib->ScanAll();
  EXPECT_EQ(probes(), p1);
  EXPECT_EQ(ffmpegRuns(), f1);
  EXPECT_EQ(searches().size(), s1);
  auto second = item(key("m:", film));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Inception (TMDB)");
  EXPECT_EQ(second->overview, "Dreams.");
  EXPECT_EQ(second->videoCodec, "h264");
  EXPECT_NE(db->queryInt("SELECT seen FROM items WHERE id=?", {first->id}).value().value(), seenBefore);

  // Changed modification time: re-probed, art searched and looked up again; the
  // row keeps its id and added_at.
  tmdb.results["Inception"]["title"] = "Inception (again)";
  test::setMtime(film, 1700000000);
  lib->ScanAll();
  EXPECT_EQ(probes(), p1 + 1);
  EXPECT_GT(ffmpegRuns(), f1);
  EXPECT_EQ(searches().size(), s1 + 1);
  auto third = item(key("m:", film));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, first->id);
  EXPECT_EQ(third->addedAt, first->addedAt);
  EXPECT_EQ(third->mtime, 1700000000);
  EXPECT_EQ(third->title, "Inception (again)");
  EXPECT_EQ(third->sortTitle, "inception");  // always the parsed title
  EXPECT_EQ(third->videoCodec, "h264");
}

TEST_F(ScanTest, SeriesParentsAndOneLookupPerSeriesPerPass) {
  std::string root = tmp + "/TV";
  std::string show = root + "/The Show (2019)";
  std::vector<std::string> eps = {show + "/Season 1/The.Show.S01E01.Pilot.mkv",
                                  show + "/S01/The.Show.S01E02.mkv",
                                  show + "/Season 2/The.Show.S02E01.mkv"};
  for (const auto& e : eps) test::copyFile(media().video, e);
  test::copyFile(media().png, show + "/poster.png");
  std::string loose = root + "/Loose.S03E04.mkv";
  test::copyFile(media().video, loose);
  int64_t libId = addLibrary("Shows", "series", root);
  db->SetSetting("tmdb_key", "k");
  tmdb.results["The Show"] = {{"name", "The Show (TMDB)"}, {"first_air_date", "2019-01-01"},
                              {"vote_average", 7.25}, {"poster_path", "/p.jpg"}, {"backdrop_path", "/b.jpg"}};

  lib->ScanAll();

  auto series = item(key("s:", show));
  ASSERT_TRUE(series);
  EXPECT_EQ(series->kind, "series");
  EXPECT_EQ(series->title, "The Show (TMDB)");
  EXPECT_EQ(series->year, "2019");
  EXPECT_EQ(series->rating, "7.2");
  EXPECT_EQ(series->poster, show + "/poster.png");  // local art is never replaced
  EXPECT_EQ(series->backdrop, dataDir + "/images/" + std::to_string(series->id) + "-backdrop.jpg");
  EXPECT_EQ(test::readFile(series->backdrop), tmdb.image);

  auto s1 = item("se:" + lowerText(show) + ":1");
  auto s2 = item("se:" + lowerText(show) + ":2");
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->title, "Season 1");
  EXPECT_EQ(s1->parent, series->id);
  EXPECT_EQ(s2->parent, series->id);
  EXPECT_EQ(count("kind='season' AND library_id=" + std::to_string(libId)), 3);  // two + the loose file's

  auto e1 = item(key("e:", eps[0]));
  auto e2 = item(key("e:", eps[1]));
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->parent, s1->id);
  EXPECT_EQ(e2->parent, s1->id);  // "S01" and "Season 1" are one season
  EXPECT_EQ(e1->title, "Pilot");
  EXPECT_EQ(e2->title, "Episode 2");
  EXPECT_EQ(e1->episode, 1);
  // The season took the grabbed art of its first episode in path order ("S01" sorts
  // before "Season 1"); the series kept its own poster.
  EXPECT_EQ(s1->poster, dataDir + "/images/" + std::to_string(e2->id) + "-poster.jpg");

  auto looseSeries = item(key("s:", loose));
  ASSERT_TRUE(looseSeries);
  EXPECT_EQ(looseSeries->title, "Loose S03E04 mkv");
  auto looseSeason = item("se:" + lowerText(loose) + ":3");
  ASSERT_TRUE(looseSeason);

  // One search per series per pass, however many episodes it has.
  auto tv = tmdbServer->targetsStartingWith("/3/search/tv?");
  EXPECT_EQ(tv.size(), 2u);  // The Show, and the loose file's own series
  EXPECT_EQ(tv[1], "/3/search/tv?api_key=k&first_air_date_year=2019&language=en-US&query=The+Show");
  size_t before = searches().size();
  lib->ScanAll();
  EXPECT_EQ(searches().size(), before + 2);
  EXPECT_EQ(probes(), 4u);  // episodes are not probed again
}

TEST_F(ScanTest, SweepRemovesGoneFilesAndEmptyParents) {
  std::string tv = tmp + "/TV", mv = tmp + "/Movies";
  std::string a = tv + "/A/Season 1/A.S01E01.mkv", b1 = tv + "/B/Season 1/B.S01E01.mkv",
              b2 = tv + "/B/Season 2/B.S02E01.mkv";
  for (const auto& p : {a, b1, b2}) test::copyFile(media().video, p);
  std::string film = mv + "/Film.mkv", kept = mv + "/Kept.mkv";
  test::copyFile(media().video, film);
  // A library that is left with no media file at all is not swept (see
  // EmptiedLibraryFolderKeepsItsRows), so one movie stays.
  test::copyFile(media().video, kept);
  addLibrary("TV", "series", tv);
  addLibrary("Movies", "movies", mv);
  lib->setTools("", "");  // no tools needed here
  lib->ScanAll();
  EXPECT_EQ(count("1=1"), 10);

  fs::remove(a);
  fs::remove(b2);
  fs::remove(film);
  lib->ScanAll();
  EXPECT_EQ(keys(), (std::vector<std::string>{key("e:", b1), key("m:", kept), key("s:", tv + "/B"),
                                              "se:" + lowerText(tv + "/B") + ":1"}));
}

TEST_F(ScanTest, UnreadableLibraryFolderIsNotSwept) {
  std::string root = tmp + "/Drive/Movies";
  test::copyFile(media().video, root + "/Film.mkv");
  addLibrary("Movies", "movies", root);
  lib->setTools("", "");
  lib->ScanAll();
  ASSERT_EQ(count("kind='movie'"), 1);
  (void)db->Exec2("UPDATE libraries SET last_scan='2000-01-01 00:00:00'");

  fs::rename(tmp + "/Drive", tmp + "/Unplugged");
  lib->ScanAll();
  EXPECT_EQ(count("kind='movie'"), 1);
  EXPECT_EQ(db->queryText("SELECT last_scan FROM libraries").value().value_or(""), "2000-01-01 00:00:00");
  EXPECT_NE(logText().find("scan error " + root + ": open " + root + ": no such file or directory"),
            std::string::npos)
      << logText();

  // Back again: the next pass finds the same row.
  fs::rename(tmp + "/Unplugged", tmp + "/Drive");
  lib->ScanAll();
  EXPECT_EQ(count("kind='movie'"), 1);
  EXPECT_NE(db->queryText("SELECT last_scan FROM libraries").value().value_or(""), "2000-01-01 00:00:00");
}

TEST_F(ScanTest, InsertFailureIsLoggedAndThePassGoesOn) {
  std::string root = tmp + "/Movies";
  test::copyFile(media().video, root + "/Bad.mkv");
  test::copyFile(media().video, root + "/Good.mkv");
  addLibrary("Movies", "movies", root);
  lib->setTools("", "");
  ASSERT_TRUE(db->Exec2("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.key LIKE '%bad.mkv' "
                        "BEGIN SELECT RAISE(ABORT,'refused'); END")
                  .has_value());
  lib->ScanAll();
  EXPECT_TRUE(item(key("m:", root + "/Good.mkv")).has_value());
  EXPECT_FALSE(item(key("m:", root + "/Bad.mkv")).has_value());
  EXPECT_NE(logText().find("insert " + key("m:", root + "/Bad.mkv") + ": refused"), std::string::npos)
      << logText();
}

TEST_F(ScanTest, MusicAlbumsTagsAndArt) {
  std::string root = tmp + "/Music";
  const auto& m = media();
  std::string jpeg = test::readFile(m.jpg), png = test::readFile(m.png);
  // Album 1: embedded JPEG picture, album-artist tag.
  std::string t1 = root + "/Comp/01.mp3", t2 = root + "/Other/02.mp3";
  test::copyFile(m.mp3, t1);
  test::copyFile(m.mp3, t2);
  test::tagFile(t1, {"Song One", "Artist A", "Various", "Hits", "Pop", 2001, 1, {{"image/jpeg", jpeg}}});
  test::tagFile(t2, {"Song Two", "Artist B", "Various", "Hits", "Rock", 2002, 2, std::nullopt});
  // Album 2: FLAC with an embedded PNG, but the folder's cover.png wins.
  std::string f1 = root + "/Flac Album/a.flac";
  test::copyFile(m.flac, f1);
  test::tagFile(f1, {"F", "Band", "", "Flacs", "", 0, 3, {{"image/png", png}}});
  test::copyFile(m.png, root + "/Flac Album/cover.png");
  // Album 3: FLAC with an embedded PNG and no folder art.
  std::string f2 = root + "/Png/b.flac";
  test::copyFile(m.flac, f2);
  test::tagFile(f2, {"G", "Band", "", "Pngs", "", 0, 0, {{"image/png", png}}});
  // A WAV without tags.
  std::string w = root + "/Loose Folder/Take 5.wav";
  test::copyFile(m.wav, w);
  addLibrary("Music", "music", root);

  lib->ScanAll();

  auto hits = item("a:various|hits");
  ASSERT_TRUE(hits);
  EXPECT_EQ(count("kind='album' AND title='Hits'"), 1);  // two folders, one album
  EXPECT_EQ(hits->artist, "Various");
  EXPECT_EQ(hits->genres, "Pop");  // the genre of the track that created it
  EXPECT_EQ(hits->year, "2002");   // the year of the last track processed
  EXPECT_EQ(hits->poster, dataDir + "/images/" + std::to_string(hits->id) + "-poster.jpg");
  EXPECT_EQ(test::readFile(hits->poster), jpeg);
  auto one = item(key("t:", t1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "Song One");
  EXPECT_EQ(one->artist, "Various");
  EXPECT_EQ(one->track, 1);
  EXPECT_EQ(one->parent, hits->id);
  EXPECT_EQ(one->audioCodec, "mp3");
  EXPECT_EQ(one->videoCodec, "");
  EXPECT_EQ(one->poster, hits->poster);

  auto flacs = item("a:band|flacs");
  ASSERT_TRUE(flacs);
  EXPECT_EQ(flacs->poster, root + "/Flac Album/cover.png");
  auto pngs = item("a:band|pngs");
  ASSERT_TRUE(pngs);
  EXPECT_EQ(pngs->poster, dataDir + "/images/" + std::to_string(pngs->id) + "-poster.png");
  EXPECT_EQ(test::readFile(pngs->poster), png);

  auto wav = item(key("t:", w));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->title, "Take 5");
  EXPECT_EQ(wav->artist, "Unknown Artist");
  EXPECT_EQ(wav->album, "Loose Folder");
  EXPECT_TRUE(item("a:unknown artist|loose folder").has_value());
  // The album step runs for every track in every pass; the tracks are not re-probed.
  size_t p = probes();
  lib->ScanAll();
  EXPECT_EQ(probes(), p);
  EXPECT_EQ(count("kind='album'"), 4);
}

TEST_F(ScanTest, FrameGrabAndComposedPoster) {
  std::string root = tmp + "/Movies";
  std::string film = root + "/Film/Film.mkv";
  test::copyFile(media().video, film);
  LibRow lr{addLibrary("Movies", "movies", root), "Movies", "movies", root};
  lib->addMovie(lr, 1, film);
  auto row = item(key("m:", film));
  ASSERT_TRUE(row);
  auto runs = test::recordedRuns(ffmpegLog);
  ASSERT_EQ(runs.size(), 2u);
  // A quarter of 4 seconds.
  std::string images = dataDir + "/images/";
  std::string backdrop = images + std::to_string(row->id) + "-backdrop.jpg";
  std::string poster = images + std::to_string(row->id) + "-poster.jpg";
  EXPECT_EQ(runs[0][5], "1");
  EXPECT_EQ(runs[0][4], "-ss");
  EXPECT_EQ(runs[0][7], film);
  EXPECT_EQ(row->backdrop, backdrop);
  EXPECT_EQ(row->poster, poster);
  EXPECT_EQ(test::imageSize(backdrop), (std::pair<int, int>{1280, 720}));
  EXPECT_EQ(test::imageSize(poster), (std::pair<int, int>{600, 900}));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(images))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();

  // Without a probe the duration is 0 and the grab seeks to 60 s, past the end of
  // this video: nothing is produced and nothing is stored.
  std::string film2 = root + "/Other/Other.mkv";
  test::copyFile(media().video, film2);
  lib->setTools("", lib->ffmpegPath());
  lib->addMovie(lr, 1, film2);
  runs = test::recordedRuns(ffmpegLog);
  ASSERT_EQ(runs.size(), 3u) << test::readFile(ffmpegLog);
  EXPECT_EQ(runs[2][5], "60");
  auto other = item(key("m:", film2));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->backdrop, "");
  EXPECT_EQ(other->poster, "");

  // With a local poster only the backdrop is grabbed.
  std::string film3 = root + "/Third/Third.mkv";
  test::copyFile(media().video, film3);
  test::copyFile(media().jpg, root + "/Third/Third.jpg");
  lib->setTools(findTool("ffprobe"), lib->ffmpegPath());
  lib->addMovie(lr, 1, film3);
  EXPECT_EQ(ffmpegRuns(), 4u);
  auto third = item(key("m:", film3));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->poster, root + "/Third/Third.jpg");
  EXPECT_EQ(third->backdrop, images + std::to_string(third->id) + "-backdrop.jpg");
}

TEST_F(ScanTest, ProbeStreamChoice) {
  std::string root = tmp + "/Movies";
  std::string film = root + "/Cover.mkv";
  test::copyFile(media().coverVideo, film);
  LibRow lr{addLibrary("Movies", "movies", root), "Movies", "movies", root};
  lib->setTools(lib->ffprobePath(), "");
  lib->addMovie(lr, 1, film);
  auto row = item(key("m:", film));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->videoCodec, "mpeg4");  // the mjpeg picture stream is passed over
  EXPECT_EQ(row->audioCodec, "");
  // A failing probe changes nothing.
  (void)db->Exec2("UPDATE items SET video_codec='kept' WHERE id=?", {row->id});
  test::writeFile(root + "/junk.mkv", "not media");
  lib->probe(row->id, root + "/junk.mkv");
  EXPECT_EQ(item(key("m:", film))->videoCodec, "kept");
}

TEST_F(ScanTest, HungToolIsKilledAndTheScanGoesOn) {
  std::string root = tmp + "/Movies";
  test::copyFile(media().video, root + "/A.mkv");
  test::copyFile(media().video, root + "/B.mkv");
  addLibrary("Movies", "movies", root);
  std::string hung = test::recordingTool(tmp + "/bin", "hung-probe", "/bin/true", probeLog, "sleep 30");
  lib->setTools(hung, "");
  lib->setToolLimits(300ms, 300ms);
  lib->ScanAll();
  EXPECT_EQ(probes(), 2u);
  EXPECT_EQ(count("kind='movie' AND video_codec=''"), 2);
}

TEST_F(ScanTest, TmdbRequestAndRules) {
  std::string root = tmp + "/Movies";
  LibRow lr{addLibrary("Movies", "movies", root), "Movies", "movies", root};
  lib->setTools("", "");
  auto insert = [&](const std::string& k, const std::string& poster, const std::string& backdrop) {
    auto r = db->Exec2("INSERT INTO items(library_id,kind,title,key,poster,backdrop) VALUES(?,?,?,?,?,?)",
                       {lr.ID, "movie", "x", k, poster, backdrop});
    return r.value().lastInsertId;
  };
  std::string images = dataDir + "/images/";

  // No key, or only blanks: no request at all.
  int64_t id = insert("k1", "", "");
  lib->tmdb(id, "movie", "Inception", "2010");
  db->SetSetting("tmdb_key", "   ");
  lib->tmdb(id, "movie", "Inception", "2010");
  EXPECT_TRUE(tmdbServer->targets().empty());

  db->SetSetting("tmdb_key", "se&cret");
  db->SetSetting("metadata_language", "de-DE");
  tmdb.results["Inception"] = {{"title", "Inception"}, {"release_date", "1999-03-31"}, {"vote_average", 0},
                               {"genre_ids", {28, 12, 10770}}, {"overview", ""},
                               {"poster_path", "/p.jpg"}, {"backdrop_path", "/b.jpg"}};
  struct Case {
    const char* name;
    std::string year;          // parsed from the file name
    std::string poster, backdrop;  // before the lookup
    std::string wantYear, wantPoster, wantBackdrop;
  } cases[] = {
      {"year from the name is kept, images downloaded", "2010", "", "", "2010", "@poster", "@backdrop"},
      {"year from the answer when the name had none", "", "", "", "1999", "@poster", "@backdrop"},
      {"local poster kept, own frame grab replaced", "2010", root + "/Film-poster.jpg", "@backdrop-old",
       "2010", root + "/Film-poster.jpg", "@backdrop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fix = [&](std::string s, int64_t i) {
      if (s == "@poster") return images + std::to_string(i) + "-poster.jpg";
      if (s == "@backdrop" || s == "@backdrop-old") return images + std::to_string(i) + "-backdrop.jpg";
      return s;
    };
    int64_t i = insert(std::string("case:") + c.name, "", "");
    (void)db->Exec2("UPDATE items SET poster=?, backdrop=? WHERE id=?", {fix(c.poster, i), fix(c.backdrop, i), i});
    lib->tmdb(i, "movie", "Inception", c.year);
    auto r = db->queryRow("SELECT title,year,genres,rating,poster,backdrop FROM items WHERE id=?", {i},
                          [&](const store::Row& row) {
                            EXPECT_EQ(row.text(0), "Inception");
                            EXPECT_EQ(row.text(1), c.wantYear);
                            EXPECT_EQ(row.text(2), "Action, Adventure");
                            EXPECT_EQ(row.text(3), "");
                            EXPECT_EQ(row.text(4), fix(c.wantPoster, i));
                            EXPECT_EQ(row.text(5), fix(c.wantBackdrop, i));
                          });
    EXPECT_TRUE(r.value());
  }
  auto s = searches();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "/3/search/movie?api_key=se%26cret&language=de-DE&query=Inception&year=2010");
  EXPECT_EQ(s[1], "/3/search/movie?api_key=se%26cret&language=de-DE&query=Inception");
  auto imgs = tmdbServer->targetsStartingWith("/t/p/");
  ASSERT_GE(imgs.size(), 2u);
  EXPECT_EQ(imgs[0], "/t/p/w500/p.jpg");
  EXPECT_EQ(imgs[1], "/t/p/w1280/b.jpg");

  // A failed download keeps the image that was there and leaves no file behind.
  tmdb.imagesFail = true;
  int64_t j = insert("kfail", "", "");
  lib->tmdb(j, "movie", "Inception", "");
  EXPECT_EQ(db->queryText("SELECT poster FROM items WHERE id=?", {j}).value().value_or("?"), "");
  EXPECT_FALSE(fs::exists(images + std::to_string(j) + "-poster.jpg"));
  EXPECT_FALSE(fs::exists(images + std::to_string(j) + "-poster.jpg.part"));

  // No result: nothing changes.
  int64_t n = insert("knone", "", "");
  lib->tmdb(n, "tv", "Nothing Here", "");
  EXPECT_EQ(db->queryText("SELECT title FROM items WHERE id=?", {n}).value().value_or(""), "x");
  EXPECT_EQ(searches().back(), "/3/search/tv?api_key=se%26cret&language=de-DE&query=Nothing+Here");
}

TEST_F(ScanTest, WakeQueue) {
  std::string root = tmp + "/Movies";
  test::copyFile(media().video, root + "/A.mkv");
  addLibrary("Movies", "movies", root);
  std::string gate = tmp + "/gate";
  // The first probe waits at the gate, so the first pass is held open.
  std::string gated = test::recordingTool(tmp + "/bin", "gated-probe", findTool("ffprobe"), probeLog,
                                          "while [ ! -e '" + gate + "' ]; do sleep 0.02; done");
  lib->setTools(gated, "");
  lib->setStartDelay(0ms);
  std::thread watcher([&] { lib->Watch(); });
  auto waitFor = [](auto cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { return probes() == 1; }));
  auto during = lib->State();
  EXPECT_TRUE(during.running);
  EXPECT_EQ(during.status, "Movies: A.mkv");
  EXPECT_EQ(during.progress, 1);
  EXPECT_EQ(during.total, 1);
  lib->Scan();  // neither call waits for the pass
  lib->Scan();
  test::writeFile(gate, "");
  ASSERT_TRUE(waitFor([&] { return lib->passesDone() == 2; }));
  std::this_thread::sleep_for(300ms);  // a wrongly queued third pass would start now
  EXPECT_EQ(lib->passesDone(), 2u);
  lib->Scan();  // while idle: a pass at once
  EXPECT_TRUE(waitFor([&] { return lib->passesDone() == 3; }));
  lib->stop();
  watcher.join();
}

// --- Sweep safety: a pass never removes the row of a file that is still there. ---

// A row whose stamp cannot be written (the database refuses the write, as when it
// is busy or the disk is full) keeps the whole library from being swept: the row
// keeps its id, a file that is really gone waits for the next good pass, and one
// line says why.
TEST_F(ScanTest, RefusedRowWriteKeepsTheLibraryUnswept) {
  struct Case {
    const char* name;
    const char* kind;
    std::vector<std::string> files;  // below the library folder
    std::string refused;             // the file whose row write is refused
    std::string gone;                // a file removed before the second pass
    std::string prefix;              // its row key prefix
    bool touch;                      // the refused file changes (rewrite) or not (stamp only)
  } cases[] = {
      {"stamp of an unchanged movie", "movies", {"A.mkv", "B.mkv", "C.mkv"}, "B.mkv", "C.mkv", "m:", false},
      {"rewrite of a changed movie", "movies", {"A.mkv", "B.mkv", "C.mkv"}, "B.mkv", "C.mkv", "m:", true},
      {"stamp of an episode", "series",
       {"Show/Season 1/Show.S01E01.mkv", "Show/Season 1/Show.S01E02.mkv", "Other/Other.S01E01.mkv"},
       "Show/Season 1/Show.S01E02.mkv", "Other/Other.S01E01.mkv", "e:", false},
      {"stamp of a track", "music", {"Album/01.mp3", "Album/02.mp3", "Single/03.mp3"}, "Album/02.mp3",
       "Single/03.mp3", "t:", false},
  };
  lib->setTools("", "");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = tmp + "/case" + std::to_string(++n);
    std::string libName = std::string("Lib ") + c.name;
    for (const auto& f : c.files) test::copyFile(c.kind == std::string("music") ? media().mp3 : media().video,
                                                 root + "/" + f);
    int64_t libId = addLibrary(libName, c.kind, root);
    lib->ScanAll();
    std::string refusedKey = key(c.prefix, root + "/" + c.refused);
    std::string goneKey = key(c.prefix, root + "/" + c.gone);
    auto before = item(refusedKey);
    auto goneRow = item(goneKey);
    ASSERT_TRUE(before && goneRow);
    (void)db->Exec2("UPDATE libraries SET last_scan='2000-01-01 00:00:00' WHERE id=?", {libId});

    ASSERT_TRUE(db->Exec2("CREATE TRIGGER refuse BEFORE UPDATE ON items WHEN NEW.key='" + refusedKey +
                          "' BEGIN SELECT RAISE(ABORT,'disk is full'); END")
                    .has_value());
    if (c.touch) test::setMtime(root + "/" + c.refused, 1700000000);
    fs::remove(root + "/" + c.gone);
    size_t logBefore = logText().size();
    lib->ScanAll();

    auto after = item(refusedKey);
    ASSERT_TRUE(after) << "the row of a file that is still there was swept";
    EXPECT_EQ(after->id, before->id);
    EXPECT_TRUE(item(goneKey).has_value()) << "no sweep at all in a pass that could not mark its rows";
    EXPECT_EQ(db->queryText("SELECT last_scan FROM libraries WHERE id=?", {libId}).value().value_or(""),
              "2000-01-01 00:00:00");
    std::string log = logText().substr(logBefore);
    std::string line = "scan \"" + libName + "\" not swept: update " + refusedKey + ": disk is full";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    size_t lines = 0;
    for (size_t at = log.find("not swept"); at != std::string::npos; at = log.find("not swept", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;

    // The database takes writes again: the next pass sweeps what is really gone,
    // and the kept row is the same row.
    ASSERT_TRUE(db->Exec2("DROP TRIGGER refuse").has_value());
    lib->ScanAll();
    EXPECT_FALSE(item(goneKey).has_value());
    auto again = item(refusedKey);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, before->id);
    EXPECT_NE(db->queryText("SELECT last_scan FROM libraries WHERE id=?", {libId}).value().value_or(""),
              "2000-01-01 00:00:00");
    (void)db->Exec2("DELETE FROM libraries WHERE id=?", {libId});
  }
}

// The mount point of a drive that is not plugged in is an empty folder: a pass
// that finds no media file at all in a library that has file rows keeps them.
TEST_F(ScanTest, EmptiedLibraryFolderKeepsItsRows) {
  std::string root = tmp + "/Mount";
  std::string film = root + "/Film (2001)/Film.mkv", other = root + "/Other.mkv";
  test::copyFile(media().video, film);
  test::copyFile(media().video, other);
  int64_t libId = addLibrary("Drive", "movies", root);
  std::string emptyRoot = tmp + "/Empty";
  fs::create_directories(emptyRoot);
  int64_t emptyId = addLibrary("Never had files", "movies", emptyRoot);
  lib->setTools("", "");
  lib->ScanAll();
  auto filmRow = item(key("m:", film)), otherRow = item(key("m:", other));
  ASSERT_TRUE(filmRow && otherRow);
  (void)db->Exec2("UPDATE libraries SET last_scan='2000-01-01 00:00:00'");

  // Unplugged: the folder is there but holds nothing the scanner takes.
  fs::remove_all(root);
  fs::create_directories(root + "/lost+found");
  test::writeFile(root + "/README.txt", "mount point");
  lib->ScanAll();
  auto filmKept = item(key("m:", film)), otherKept = item(key("m:", other));
  ASSERT_TRUE(filmKept && otherKept);
  EXPECT_EQ(filmKept->id, filmRow->id);
  EXPECT_EQ(otherKept->id, otherRow->id);
  EXPECT_EQ(db->queryText("SELECT last_scan FROM libraries WHERE id=?", {libId}).value().value_or(""),
            "2000-01-01 00:00:00");
  EXPECT_NE(logText().find("scan \"Drive\" not swept: no media file found, but the catalog holds 2 of its files"),
            std::string::npos)
      << logText();
  // A library that never had rows is simply done, and stamped.
  EXPECT_EQ(logText().find("scan \"Never had files\" not swept"), std::string::npos) << logText();
  EXPECT_NE(db->queryText("SELECT last_scan FROM libraries WHERE id=?", {emptyId}).value().value_or(""),
            "2000-01-01 00:00:00");

  // Plugged in again with one file less: the same rows, and the gone file swept.
  test::copyFile(media().video, film);
  lib->ScanAll();
  auto back = item(key("m:", film));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, filmRow->id);
  EXPECT_FALSE(item(key("m:", other)).has_value());
}

// A subfolder the server may not read: every file below it keeps its row. Root
// reads every folder, so (when the tests run as root) the scan runs on a thread of
// its own that drops to an ordinary user. The raw system calls change the
// credentials of that thread only; the libc wrappers would change every thread's.
// (A forked child would do the same, but a forked copy of a process with threads
// may deadlock in the allocator under ASan.)
void scanWithUnreadableSubfolder(const std::string& video);

TEST_F(ScanTest, UnreadableSubfolderKeepsTheRowsBelowIt) {
  const auto& m = media();
  if (::geteuid() == 0) fs::permissions(fs::path(m.video).parent_path(), fs::perms(0755));
  bool dropped = true;
  std::thread user([&] {
    if (::geteuid() == 0 && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                             ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                             ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)) {
      dropped = false;
      return;
    }
    scanWithUnreadableSubfolder(m.video);
  });
  user.join();
  ASSERT_TRUE(dropped) << "could not drop privileges";
  EXPECT_NE(::geteuid(), 65534u) << "the drop leaked to the test's own thread";
}

// The scan itself, as whoever runs it: three episodes, two of them in a folder
// that becomes unreadable between passes.
void scanWithUnreadableSubfolder(const std::string& video) {
  int bad = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "child: %s\n", what.c_str());
      ++bad;
    }
  };
  try {
    std::string dir = test::makeTempDir("mirvado-locked");
    auto s = store::Store::Open(dir + "/db.sqlite");
    ASSERT_TRUE(s) << "no database";
    auto& cdb = **s;
    Library clib(cdb, dir + "/data");
    clib.setTools("", "");
    std::string logFile = dir + "/server.log";
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    log::setFd(fd);
    std::string root = dir + "/TV";
    std::vector<std::string> files = {root + "/Open/Open.S01E01.mkv", root + "/Locked/Season 1/Locked.S01E01.mkv",
                                      root + "/Locked/Season 2/Locked.S02E01.mkv"};
    for (const auto& f : files) test::copyFile(video, f);
    (void)cdb.Exec2("INSERT INTO libraries(name,kind,path) VALUES('TV','series',?)", {root});
    clib.ScanAll();
    auto idOf = [&](const std::string& k) {
      return cdb.queryInt("SELECT id FROM items WHERE key=?", {k}).value().value_or(0);
    };
    std::vector<int64_t> ids;
    for (const auto& f : files) ids.push_back(idOf("e:" + lowerText(f)));
    int64_t series = idOf("s:" + lowerText(root + "/Locked"));
    check(ids[0] && ids[1] && ids[2] && series, "first pass did not catalog the files");

    fs::permissions(root + "/Locked", fs::perms::none);
    clib.ScanAll();
    for (size_t i = 0; i < files.size(); ++i)
      check(idOf("e:" + lowerText(files[i])) == ids[i], "row changed or swept: " + files[i]);
    check(idOf("s:" + lowerText(root + "/Locked")) == series, "series row changed or swept");
    std::string log = test::readFile(logFile);
    check(log.find("scan \"TV\" not swept: open " + root + "/Locked: permission denied") != std::string::npos,
          "no reason logged: " + log);

    fs::permissions(root + "/Locked", fs::perms(0755));
    clib.ScanAll();
    for (size_t i = 0; i < files.size(); ++i)
      check(idOf("e:" + lowerText(files[i])) == ids[i], "row changed after the folder came back");
    log::setFd(-1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  } catch (const std::exception& e) {
    check(false, e.what());
  }
  EXPECT_EQ(bad, 0) << "rows were lost";
}

// Only regular files are taken, and links only when they lead to a media file.
TEST_F(ScanTest, WalkTakesRegularFilesAndLinksToMedia) {
  std::string root = tmp + "/Movies", elsewhere = tmp + "/Elsewhere";
  test::copyFile(media().video, elsewhere + "/e.mkv");
  test::copyFile(media().video, elsewhere + "/gone.mkv");
  test::writeFile(elsewhere + "/notes.txt", "text");
  fs::create_directories(elsewhere + "/Folder.mkv");
  fs::create_directories(root);
  ASSERT_EQ(::mkfifo((elsewhere + "/pipe.mkv").c_str(), 0644), 0);
  test::copyFile(media().video, root + "/plain.mkv");

  struct Entry {
    const char* name;
    std::function<void(const std::string&)> make;
    bool taken;
  } entries[] = {
      {"a.mkv", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
      {"b.mkv",
       [](const std::string& p) {
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof a.sun_path);
         std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(s);  // the socket file stays
       },
       false},
      {"c.mkv", [](const std::string& p) { fs::create_symlink("/etc/passwd", p); }, false},
      {"d.mkv", [&](const std::string& p) { fs::create_symlink(elsewhere + "/e.mkv", p); }, true},
      {"d2.mkv", [&](const std::string& p) { fs::create_symlink(root + "/d.mkv", p); }, true},  // a chain
      {"d3.mkv", [&](const std::string& p) { fs::create_symlink("../Elsewhere/e.mkv", p); }, true},  // relative
      {"f.mkv", [&](const std::string& p) { fs::create_symlink(elsewhere + "/missing.mkv", p); }, false},
      {"g.mkv", [&](const std::string& p) { fs::create_symlink(elsewhere + "/Folder.mkv", p); }, false},
      {"h.mkv", [&](const std::string& p) { fs::create_symlink(elsewhere + "/pipe.mkv", p); }, false},
      {"i.mkv", [&](const std::string& p) { fs::create_symlink(elsewhere + "/notes.txt", p); }, false},
      {"Linked", [&](const std::string& p) { fs::create_symlink(elsewhere, p); }, false},  // not entered
      {"sample.mkv", [&](const std::string& p) { fs::create_symlink(elsewhere + "/e.mkv", p); }, false},
  };
  std::vector<std::string> want = {key("m:", root + "/plain.mkv")};
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    e.make(root + "/" + e.name);
    if (e.taken) want.push_back(key("m:", root + "/" + e.name));
  }
  std::sort(want.begin(), want.end());
  addLibrary("Movies", "movies", root);
  lib->setTools("", "");
  lib->ScanAll();
  EXPECT_EQ(keys(), want);
  auto d = item(key("m:", root + "/d.mkv"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, root + "/d.mkv");  // the link's own path, as the walk met it
  EXPECT_EQ(d->size, static_cast<int64_t>(fs::file_size(media().video)));

  // A link whose target is on a drive that is gone keeps its row; once the link
  // itself is removed, the row goes.
  fs::remove(elsewhere + "/e.mkv");
  lib->ScanAll();
  auto kept = item(key("m:", root + "/d.mkv"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, d->id);
  fs::remove(root + "/d.mkv");
  fs::remove(root + "/d2.mkv");
  fs::remove(root + "/d3.mkv");
  lib->ScanAll();
  EXPECT_EQ(keys(), (std::vector<std::string>{key("m:", root + "/plain.mkv")}));
}

// A named pipe with a music name is never opened: the pass ends. (Opening one
// for its tags would wait for a writer forever.)
TEST_F(ScanTest, ScanNeverWaitsOnANamedPipe) {
  std::string root = tmp + "/Music";
  test::copyFile(media().mp3, root + "/Album/01.mp3");
  std::string pipe = root + "/Album/02.mp3";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  test::copyFile(media().flac, tmp + "/Elsewhere/real.flac");
  fs::create_symlink(tmp + "/Elsewhere/real.flac", root + "/Album/03.mp3");  // audio to audio: taken
  test::copyFile(media().video, tmp + "/Elsewhere/film.mkv");
  fs::create_symlink(tmp + "/Elsewhere/film.mkv", root + "/Album/04.mp3");  // video behind an audio name
  addLibrary("Music", "music", root);
  lib->setTools("", "");
  std::thread scan([&] { lib->ScanAll(); });
  bool done = false;
  for (int i = 0; i < 3000 && !done; ++i) {
    done = lib->passesDone() == 1;
    if (!done) std::this_thread::sleep_for(10ms);
  }
  if (!done) {
    // A reader that opened the pipe itself for reading and writing waits for ever
    // and cannot be released: end the test binary rather than hang it.
    std::fprintf(stderr, "FATAL: the scan waited on a named pipe for 30 s\n");
    std::abort();
  }
  scan.join();
  EXPECT_TRUE(item(key("t:", root + "/Album/01.mp3")).has_value());
  EXPECT_FALSE(item(key("t:", pipe)).has_value());
  EXPECT_TRUE(item(key("t:", root + "/Album/03.mp3")).has_value());
  EXPECT_FALSE(item(key("t:", root + "/Album/04.mp3")).has_value());
}

// A pass that fails outside the handling of one file costs only that library's
// pass: the next library is scanned, and later passes run as usual.
TEST_F(ScanTest, FailedPassNeverStopsTheScanner) {
  std::string broken = tmp + "/Broken", good = tmp + "/Good";
  test::copyFile(media().video, broken + "/A.mkv");
  test::copyFile(media().video, good + "/B.mkv");
  addLibrary("Broken", "movies", broken);
  addLibrary("Good", "movies", good);
  lib->setTools("", "");
  std::atomic<int> calls{0};
  lib->setPassHook([&](const std::string& name) {
    if (name != "Broken") return;
    if (calls++ == 0) throw std::runtime_error("first\nscan \"forged\" done in 0s");
    throw 42;  // not even a std::exception
  });
  lib->setStartDelay(0ms);
  std::thread watcher([&] { lib->Watch(); });
  auto waitFor = [](auto cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  };
  EXPECT_TRUE(waitFor([&] { return lib->passesDone() == 1; }));
  EXPECT_TRUE(item(key("m:", good + "/B.mkv")).has_value());
  lib->Scan();
  EXPECT_TRUE(waitFor([&] { return lib->passesDone() == 2; }));
  fs::remove(good + "/B.mkv");
  test::copyFile(media().video, good + "/C.mkv");
  lib->Scan();
  EXPECT_TRUE(waitFor([&] { return lib->passesDone() == 3; }));
  lib->stop();
  watcher.join();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(item(key("m:", good + "/C.mkv")).has_value());
  EXPECT_FALSE(item(key("m:", good + "/B.mkv")).has_value());
  std::string log = logText();
  EXPECT_NE(log.find("scan error " + broken + ": first\\nscan \"forged\" done in 0s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("scan error " + broken + ": unknown failure\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nscan \"forged\""), std::string::npos) << log;
}

// Outside text in the scanner's log lines cannot start a line of its own.
TEST_F(ScanTest, LogLinesEscapeFileNames) {
  std::string root = tmp + "/Movies";
  std::string evil = root + "/Evil\nscan \"Movies\" done in 0s.mkv";
  test::copyFile(media().video, evil);
  addLibrary("Movies", "movies", root);
  lib->setTools("", "");
  ASSERT_TRUE(db->Exec2("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.key LIKE '%evil%' "
                        "BEGIN SELECT RAISE(ABORT,'refused'); END")
                  .has_value());
  lib->ScanAll();
  std::string log = logText();
  EXPECT_NE(log.find("insert " + lowerText("m:" + root + "/Evil") + "\\nscan \"movies\" done in 0s.mkv: refused"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nscan \"movies\" done"), std::string::npos) << log;
}

// TMDB answers far past their size caps are cut off: the lookup fails cleanly,
// nothing partial is kept, and the next lookup works.
TEST_F(ScanTest, OversizedTmdbAnswersAreRefused) {
  std::string root = tmp + "/Movies";
  LibRow lr{addLibrary("Movies", "movies", root), "Movies", "movies", root};
  lib->setTools("", "");
  db->SetSetting("tmdb_key", "k");
  tmdb.results["Inception"] = {{"title", "Inception (TMDB)"}, {"overview", "Dreams."},
                               {"poster_path", "/p.jpg"}, {"backdrop_path", "/b.jpg"}};
  std::string images = dataDir + "/images/";
  struct Case {
    const char* name;
    size_t searchPad, posterPad;
    bool noLength;
    bool textUpdated, posterStored;
  } cases[] = {
      {"search answer of 40 MiB with its length", 40u << 20, 0, false, false, false},
      {"search answer of 40 MiB without a length", 40u << 20, 0, true, false, false},
      {"search answer of 3 MiB is still an answer", 3u << 20, 0, false, true, true},
      {"poster of 320 MiB with its length", 0, 320u << 20, false, true, false},
      {"poster of 320 MiB without a length", 0, 320u << 20, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(tmdbMu);
      tmdb.searchPad = c.searchPad;
      tmdb.posterPad = c.posterPad;
      tmdb.noLength = c.noLength;
    }
    int64_t id = db->Exec2("INSERT INTO items(library_id,kind,title,key) VALUES(?,?,?,?)",
                           {lr.ID, "movie", "x", "case" + std::to_string(++n)})
                     .value()
                     .lastInsertId;
    lib->tmdb(id, "movie", "Inception", "2010");
    auto title = db->queryText("SELECT title FROM items WHERE id=?", {id}).value().value_or("");
    EXPECT_EQ(title, c.textUpdated ? "Inception (TMDB)" : "x");
    std::string poster = images + std::to_string(id) + "-poster.jpg";
    EXPECT_EQ(db->queryText("SELECT poster FROM items WHERE id=?", {id}).value().value_or("?"),
              c.posterStored ? poster : "");
    EXPECT_EQ(fs::exists(poster), c.posterStored);
    if (c.textUpdated) {  // the backdrop is within its cap either way
      EXPECT_EQ(db->queryText("SELECT backdrop FROM items WHERE id=?", {id}).value().value_or(""),
                images + std::to_string(id) + "-backdrop.jpg");
    }
    if (fs::exists(images)) {
      for (const auto& e : fs::directory_iterator(images)) {
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace mirvado::library
