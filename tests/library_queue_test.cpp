// The scanner's fast paths end to end (real SQLite file, real ffprobe, ffmpeg and
// probe helper on generated media, a local fake TMDB): the background queue that
// makes pictures and lookups after the pass, probes on several helpers at once,
// and the unchanged pass with its batched stamps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/log.h"
#include "library/library.h"
#include "library/names.h"
#include "library/probe_pool.h"
#include "library/probe_protocol.h"
#include "platform/process.h"
#include "store/store.h"
#include "support/library_fake_tmdb.h"
#include "support/media.h"
#include "support/wait.h"

namespace mirvado::library {
namespace {

namespace fs = std::filesystem;
using test::media;
using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = test::makeTempDir("mirvado-queue");
    fs::create_directories(tmp + "/bin");
    realFfmpeg = findTool("ffmpeg");
    ASSERT_FALSE(realFfmpeg.empty());
    ASSERT_FALSE(findTool("ffprobe").empty());
    tmdbServer = std::make_unique<test::FakeTmdb>([this](const std::string& target) { return answer(target); });
    logPath = tmp + "/server.log";
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    log::setFd(logFd);
  }
  void TearDown() override {
    libs.clear();
    dbs.clear();
    log::setFd(-1);
    if (logFd >= 0) ::close(logFd);
    tmdbServer.reset();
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
      nlohmann::json body = {{"results", nlohmann::json::array()}};
      if (auto it = tmdbResults.find(query); it != tmdbResults.end()) body["results"].push_back(it->second);
      return {200, "application/json", body.dump()};
    }
    return {200, "image/jpeg", "TMDB-IMAGE"};
  }

  // A database in its own data folder, and a scanner on it.
  store::Store& openDb(const std::string& data) {
    fs::create_directories(data);
    auto s = store::Store::Open(data + "/mirvado.db");
    EXPECT_TRUE(s.has_value());
    dbs.push_back(std::move(*s));
    return *dbs.back();
  }
  Library& scanner(store::Store& db, const std::string& data, bool background, std::string ffmpeg = "") {
    libs.push_back(std::make_unique<Library>(db, data));
    Library& lib = *libs.back();
    lib.setTools(findTool("ffprobe"), ffmpeg.empty() ? realFfmpeg : ffmpeg);
    lib.setProbeHelper("");
    lib.setTmdbBases(tmdbServer->base(), tmdbServer->base());
    lib.setBackground(background);
    return lib;
  }
  static void addLibrary(store::Store& db, const std::string& name, const std::string& kind,
                         const std::string& path) {
    ASSERT_TRUE(db.Exec2("INSERT INTO libraries(name,kind,path) VALUES(?,?,?)", {name, kind, path}).has_value());
  }
  static bool drained(Library& lib) { return lib.queued() == 0 && lib.working() == 0; }

  // Every row, by key, as the catalog shows it; image paths in `images` read as
  // "IMG/" plus their name, so two data folders compare.
  static std::map<std::string, std::vector<std::string>> rows(store::Store& db, const std::string& images) {
    std::map<std::string, std::vector<std::string>> out;
    (void)db.query(
        "SELECT key,id,kind,title,year,overview,genres,rating,poster,backdrop,subtitles,video_codec,"
        "audio_codec,container,duration,COALESCE(parent_id,0) FROM items",
        {}, [&](const store::Row& r) {
          std::vector<std::string> v;
          for (int c = 1; c < 16; ++c) {
            std::string t = c == 14 ? std::to_string(r.f64(c)) : r.text(c);
            if (t.rfind(images, 0) == 0) t = "IMG/" + t.substr(images.size());
            v.push_back(t);
          }
          out[r.text(0)] = v;
        });
    return out;
  }
  // The image paths that rows name but that do not exist.
  static std::vector<std::string> missingImages(store::Store& db) {
    std::vector<std::string> missing;
    (void)db.query("SELECT poster FROM items WHERE poster<>'' UNION SELECT backdrop FROM items WHERE backdrop<>''",
                   {}, [&](const store::Row& r) {
                     if (!fs::is_regular_file(r.text(0))) missing.push_back(r.text(0));
                   });
    return missing;
  }
  int64_t count(store::Store& db, const std::string& sql) { return db.queryInt(sql).value().value_or(-1); }

  // A library tree with every kind of follow-up: movies with and without local
  // art (one in a folder of its own), a series whose episodes have no art and
  // one whose first episode has local art, albums with folder and embedded covers.
  void makeTree(const std::string& root) {
    const auto& m = media();
    test::copyFile(m.video, root + "/Movies/Heat.1995.mkv");
    test::copyFile(m.video, root + "/Movies/Inception (2010)/Inception.mkv");
    test::copyFile(m.video, root + "/Movies/Local/Local.mkv");
    test::copyFile(m.jpg, root + "/Movies/Local/Local-fanart.jpg");
    test::copyFile(m.video, root + "/Movies/Posterless/Posterless.mkv");
    test::copyFile(m.png, root + "/Movies/Posterless/Posterless.png");
    for (const char* e : {"Season 1/Show.S01E01.mkv", "Season 1/Show.S01E02.mkv", "Season 2/Show.S02E01.mkv"})
      test::copyFile(m.video, root + "/TV/The Show/" + e);
    test::copyFile(m.video, root + "/TV/Other/Season 1/Other.S01E01.mkv");
    test::copyFile(m.video, root + "/TV/Other/Season 1/Other.S01E02.mkv");
    test::copyFile(m.jpg, root + "/TV/Other/Season 1/Other.S01E02-fanart.jpg");
    std::string jpeg = test::readFile(m.jpg);
    test::copyFile(m.mp3, root + "/Music/Hits/01.mp3");
    test::tagFile(root + "/Music/Hits/01.mp3", {"One", "A", "", "Hits", "Pop", 2001, 1, {{"image/jpeg", jpeg}}});
    test::copyFile(m.mp3, root + "/Music/Hits/02.mp3");
    test::tagFile(root + "/Music/Hits/02.mp3", {"Two", "A", "", "Hits", "Pop", 2001, 2, std::nullopt});
    test::copyFile(m.mp3, root + "/Music/Folder/03.mp3");
    test::tagFile(root + "/Music/Folder/03.mp3", {"Three", "B", "", "Folder", "", 0, 3, std::nullopt});
    test::copyFile(m.png, root + "/Music/Folder/cover.png");
  }
  void addTree(store::Store& db, const std::string& root) {
    addLibrary(db, "Movies", "movies", root + "/Movies");
    addLibrary(db, "TV", "series", root + "/TV");
    addLibrary(db, "Music", "music", root + "/Music");
  }

  std::string tmp, realFfmpeg, logPath;
  int logFd = -1;
  std::vector<std::unique_ptr<store::Store>> dbs;
  std::vector<std::unique_ptr<Library>> libs;
  std::mutex tmdbMu;
  std::map<std::string, nlohmann::json> tmdbResults;
  std::unique_ptr<test::FakeTmdb> tmdbServer;
};

// The same tree scanned with the work done in the pass and with the background
// queue: once the queue is empty, every row (titles, lookups, frame grabs,
// composed posters, the art an episode gives its season and series, album
// pictures and the tracks' copies) is the same. While the queue works, no row
// names an image that is not there.
TEST_F(QueueTest, QueueEndsWhereTheInlinePassEnds) {
  std::string root = tmp + "/lib";
  makeTree(root);
  tmdbResults["Inception"] = {{"title", "Inception (TMDB)"}, {"overview", "Dreams."}, {"vote_average", 8.0},
                              {"genre_ids", {28}}, {"poster_path", "/p.jpg"}};
  tmdbResults["The Show"] = {{"name", "The Show (TMDB)"}, {"backdrop_path", "/b.jpg"}};

  std::string inlineData = tmp + "/inline", queueData = tmp + "/queue";
  auto& inlineDb = openDb(inlineData);
  auto& queueDb = openDb(queueData);
  for (auto* db : {&inlineDb, &queueDb}) {
    db->SetSetting("tmdb_key", "k");
    addTree(*db, root);
  }
  scanner(inlineDb, inlineData, false).ScanAll();

  Library& lib = scanner(queueDb, queueData, true);
  lib.ScanAll();
  // The pass itself wrote every row with its probe values and its local art.
  EXPECT_EQ(count(queueDb, "SELECT COUNT(*) FROM items WHERE kind IN ('movie','episode','track')"), 12);
  EXPECT_EQ(count(queueDb, "SELECT COUNT(*) FROM items WHERE kind IN ('movie','episode','track') AND "
                           "(container='' OR duration<=0)"),
            0);
  EXPECT_EQ(queueDb.queryText("SELECT backdrop FROM items WHERE title='Local'").value().value_or(""),
            root + "/Movies/Local/Local-fanart.jpg");
  std::vector<std::string> missing;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto m = missingImages(queueDb);
        missing.insert(missing.end(), m.begin(), m.end());
        return drained(lib);
      },
      180s));
  EXPECT_TRUE(missing.empty()) << missing.front();
  EXPECT_EQ(lib.State().queued, 0);
  EXPECT_EQ(lib.State().toJson()["queued"], 0);

  auto want = rows(inlineDb, inlineData + "/images/");
  auto got = rows(queueDb, queueData + "/images/");
  EXPECT_EQ(got, want);
  // Spot checks that the comparison compares something.
  auto show = got.at("s:" + lowerText(root + "/TV/The Show"));
  EXPECT_EQ(show[2], "The Show (TMDB)");
  EXPECT_EQ(show[7].rfind("IMG/", 0), 0u) << show[7];  // poster: the first episode's grab
  auto other = got.at("se:" + lowerText(root + "/TV/Other") + ":1");
  EXPECT_EQ(other[7].rfind("IMG/", 0), 0u) << other[7];  // the first episode's composed poster
  EXPECT_EQ(got.at("a:a|hits")[7].rfind("IMG/", 0), 0u);
  EXPECT_EQ(got.at("t:" + lowerText(root + "/Music/Hits/02.mp3"))[7], got.at("a:a|hits")[7]);
  std::string log = test::readFile(logPath);
  EXPECT_TRUE(RE2::PartialMatch(log, R"(scan queued \d+ picture and lookup jobs)")) << log;
  EXPECT_NE(log.find("scan queue empty"), std::string::npos) << log;

  // An unchanged pass queues nothing for the files (only the series lookups,
  // made every pass) and changes nothing.
  lib.ScanAll();
  ASSERT_TRUE(testing::eventually([&] { return drained(lib); }, 180s));
  EXPECT_EQ(rows(queueDb, queueData + "/images/"), got);
}

// Stopped with work queued, a scanner leaves every finished picture in place and
// the rest in the queue; a new scanner on the same database finishes it.
TEST_F(QueueTest, WorkLeftAtStopIsFinishedAfterARestart) {
  std::string root = tmp + "/lib";
  int films = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 4;
  for (int i = 0; i < films; ++i)
    test::copyFile(media().video, root + "/Movies/Film " + std::to_string(i) + "/Film.mkv");
  std::string data = tmp + "/data";
  auto& db = openDb(data);
  addLibrary(db, "Movies", "movies", root + "/Movies");
  // ffmpeg waits for a gate to open, so the workers are held in their first jobs.
  std::string gate = tmp + "/gate";
  std::string slow = test::recordingTool(tmp + "/bin", "ffmpeg", realFfmpeg, tmp + "/ffmpeg.log",
                                         "while [ ! -e '" + gate + "' ]; do sleep 0.02; done");
  Library& first = scanner(db, data, true, slow);
  first.ScanAll();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE kind='movie' AND container<>''"), films);
  EXPECT_EQ(first.State().queued, films);
  ASSERT_TRUE(testing::eventually([&] { return first.working() > 0; }));
  std::thread stopper([&] { first.stop(); });
  // The gate opens once stop() has (almost surely) begun; were it earlier, more
  // jobs would end before the stop, which the checks below still allow for.
  std::this_thread::sleep_for(200ms);
  test::writeFile(gate, "");
  stopper.join();
  EXPECT_EQ(first.working(), 0);
  int64_t left = count(db, "SELECT COUNT(*) FROM scan_jobs");
  EXPECT_GT(left, 0);
  EXPECT_LT(left, films);
  EXPECT_TRUE(missingImages(db).empty());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE backdrop=''"), left);
  libs.clear();

  // A new start: its first pass finds nothing new, and the queue is worked off.
  Library& second = scanner(db, data, true);
  second.ScanAll();
  ASSERT_TRUE(testing::eventually([&] { return drained(second); }, 180s));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM scan_jobs"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE backdrop='' OR poster=''"), 0);
  EXPECT_TRUE(missingImages(db).empty());
}

// Probes on several helpers at once: every file gets its values, and every frame
// grab still seeks by the probed duration (a quarter of 4 s), so no grab ran
// before its file's probe: each film's backdrop is the frame at 1 s, exactly as
// ffmpeg grabs it (the helpers' pictures are byte for byte ffmpeg's), where a grab
// without the duration would seek to 60 s, past the end, and make no picture.
TEST_F(QueueTest, ParallelProbesBeforeTheirGrabs) {
  std::string root = tmp + "/lib";
  const int films = 12;
  for (int i = 0; i < films; ++i) test::copyFile(media().video, root + "/Movies/F" + std::to_string(i) + ".mkv");
  test::writeFile(root + "/Movies/Broken.mkv", "not media");
  std::string data = tmp + "/data";
  auto& db = openDb(data);
  addLibrary(db, "Movies", "movies", root + "/Movies");
  std::string ffmpegLog = tmp + "/ffmpeg.log";
  Library& lib = scanner(db, data, false, test::recordingTool(tmp + "/bin", "ffmpeg", realFfmpeg, ffmpegLog));
  lib.setProbeHelper(MIRVADO_PROBE_BIN);
  lib.setProbeHelpers(4);
  lib.ScanAll();
  ASSERT_NE(lib.probePool(), nullptr);
  EXPECT_GE(lib.probePool()->started(), 1u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE video_codec='h264' AND audio_codec='aac' AND "
                      "container='matroska,webm' AND duration BETWEEN 3.8 AND 4.2"),
            films);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE title='Broken' AND container=''"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE title='Broken' AND backdrop=''"), 1);
  EXPECT_TRUE(test::recordedRuns(ffmpegLog).empty());  // the helpers made every picture

  std::string ref = tmp + "/ref.jpg";
  platform::RunOptions opts;
  opts.limit = std::chrono::seconds(60);
  ASSERT_TRUE(platform::runProgram(realFfmpeg,
                                   {"-nostdin", "-y", "-v", "error", "-ss", "1", "-i", media().video,
                                    "-frames:v", "1", "-vf", kGrabFilter, "-q:v", "3", ref},
                                   opts)
                  .has_value());
  const std::string want = test::readFile(ref);
  ASSERT_FALSE(want.empty());
  int grabs = 0;
  (void)db.query("SELECT title, backdrop FROM items WHERE kind='movie' AND title<>'Broken'", {},
                 [&](const store::Row& r) {
                   ++grabs;
                   EXPECT_TRUE(test::readFile(r.text(1)) == want) << r.text(0) << " " << r.text(1);
                 });
  EXPECT_EQ(grabs, films);
}

// An unchanged file costs no subtitle listing and no tag read: a subtitle file
// added, or a tag rewritten with the size and time put back, shows only when the
// file changes.
TEST_F(QueueTest, UnchangedFilesAreNotReadAgain) {
  std::string root = tmp + "/lib";
  std::string film = root + "/Movies/Film.mkv", song = root + "/Music/Album/01.mp3";
  test::copyFile(media().video, film);
  test::copyFile(media().mp3, song);
  test::tagFile(song, {"Song", "Band", "", "Album", "", 2001, 1, std::nullopt});
  std::string data = tmp + "/data";
  auto& db = openDb(data);
  addLibrary(db, "Movies", "movies", root + "/Movies");
  addLibrary(db, "Music", "music", root + "/Music");
  Library& lib = scanner(db, data, false);
  lib.setTools("", "");
  lib.ScanAll();
  auto filmTime = fileInfo(film), songTime = fileInfo(song);

  test::writeFile(root + "/Movies/Film.en.srt", "1\n");
  test::tagFile(song, {"Song", "Band", "", "Album", "", 2002, 1, std::nullopt});
  test::setMtime(song, songTime.second);
  ASSERT_EQ(fileInfo(song), songTime) << "the tag rewrite changed the file's size";
  lib.ScanAll();
  EXPECT_EQ(db.queryText("SELECT subtitles FROM items WHERE kind='movie'").value().value_or("?"), "");
  EXPECT_EQ(db.queryText("SELECT year FROM items WHERE kind='album'").value().value_or("?"), "2001");

  test::setMtime(film, filmTime.second + 10);
  test::setMtime(song, songTime.second + 10);
  lib.ScanAll();
  EXPECT_NE(db.queryText("SELECT subtitles FROM items WHERE kind='movie'").value().value_or(""), "");
  EXPECT_EQ(db.queryText("SELECT year FROM items WHERE kind='album'").value().value_or("?"), "2002");
}

// Unchanged stamps go in batches. A library several batches long with one row
// whose stamp the database refuses, in the middle: every other row is stamped,
// the library is not swept (a file really gone keeps its row), and the line
// names the refused row.
TEST_F(QueueTest, RefusedStampInABatchBlocksTheSweep) {
  std::string root = tmp + "/lib/Movies";
  const int files = 5000;  // ten batches of stamps
  // A hundred files a folder: the subtitle search lists a file's whole folder.
  auto file = [&](int i) { return root + fmt::format("/D{:02}/F{:05}.mkv", i / 100, i); };
  for (int i = 0; i < files; ++i) test::writeFile(file(i), "x");
  std::string data = tmp + "/data";
  auto& db = openDb(data);
  addLibrary(db, "Movies", "movies", root);
  Library& lib = scanner(db, data, false);
  lib.setTools("", "");
  lib.ScanAll();
  ASSERT_EQ(count(db, "SELECT COUNT(*) FROM items"), files);

  // An unchanged pass stamps every row.
  lib.ScanAll();
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT seen) FROM items"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items"), files);

  std::string refused = "m:" + lowerText(file(1234));
  ASSERT_TRUE(db.Exec2("CREATE TRIGGER refuse BEFORE UPDATE ON items WHEN NEW.key='" + refused +
                       "' BEGIN SELECT RAISE(ABORT,'disk is full'); END")
                  .has_value());
  fs::remove(file(7));
  size_t logBefore = test::readFile(logPath).size();
  lib.ScanAll();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items"), files) << "swept although a stamp failed";
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE seen=(SELECT MAX(seen) FROM items)"), files - 2);
  std::string log = test::readFile(logPath).substr(logBefore);
  EXPECT_NE(log.find("scan \"Movies\" not swept: update " + refused + ": disk is full\n"), std::string::npos) << log;

  ASSERT_TRUE(db.Exec2("DROP TRIGGER refuse").has_value());
  lib.ScanAll();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items"), files - 1);
}

// Far more lookups than one queue statement holds: every one is queued, made
// once, and written to its row; the count is visible while they wait.
TEST_F(QueueTest, ThousandsOfLookupsAreQueuedAndMade) {
  std::string root = tmp + "/lib/Movies";
  const int files = 2000;
  // Names without digits, which could read as a year.
  auto name = [](int i) {
    return std::string("Film ") + char('a' + i / 676) + char('a' + i / 26 % 26) + char('a' + i % 26);
  };
  for (int i = 0; i < files; ++i) test::writeFile(root + "/" + name(i) + ".mkv", "x");
  for (int i = 0; i < files; i += 7)
    tmdbResults[name(i)] = {{"title", fmt::format("Found {}", i)}, {"overview", "o"}};
  std::string data = tmp + "/data";
  auto& db = openDb(data);
  db.SetSetting("tmdb_key", "k");
  addLibrary(db, "Movies", "movies", root);
  Library& lib = scanner(db, data, true);
  lib.setTools("", "");
  lib.ScanAll();
  ASSERT_TRUE(testing::eventually([&] { return drained(lib); }, 300s));
  EXPECT_EQ(tmdbServer->targetsStartingWith("/3/search/movie?").size(), static_cast<size_t>(files));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE title LIKE 'Found %' AND overview='o'"), (files + 6) / 7);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM scan_jobs"), 0);
  EXPECT_NE(test::readFile(logPath).find(fmt::format("scan queued {} picture and lookup jobs", files)),
            std::string::npos);
}

}  // namespace
}  // namespace mirvado::library
