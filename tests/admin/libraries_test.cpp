// Libraries and scans over HTTP: adding with kind and path rules, the kids
// flag, deletion, the title counts, and the scanner's wake.
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/fixture.h"
#include "support/wait.h"

namespace mirvado::admin_test {
namespace {

namespace fs = std::filesystem;

// Each test starts signed in as the administrator. The media folder holds a Movies subfolder and a
// plain file, which the path rules use as a good target and a non-folder.
class Libraries : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    token = setUp();
    media = dataDir() + "/media";
    fs::create_directories(media + "/Movies");
    std::ofstream(media + "/file.txt") << "x";
  }
  Reply list() { return as(token, "GET", "libraries"); }
  Reply add(const json& body) { return as(token, "POST", "libraries", body); }
  std::string token;
  std::string media;
};

// The kind is checked before the path. The path is cleaned, then must be an existing folder. A
// blank name falls back to the kind's default, and the same folder may be added twice.
TEST_F(Libraries, AddRules) {
  EXPECT_EQ(list().body["data"], json::array());
  struct Case {
    const char* name;
    json body;
    int status;
    const char* error;
    std::string wantPath;
    const char* wantName;
  } cases[] = {
      {"capital M", {{"kind", "Movies"}, {"path", media}}, 422, "INVALID_KIND", "", ""},
      {"leading blank in kind",
       {{"kind", " movies"}, {"path", media}},
       422,
       "INVALID_KIND",
       "",
       ""},
      {"no kind", {{"path", media}}, 422, "INVALID_KIND", "", ""},
      {"kind tested before path",
       {{"kind", "film"}, {"path", "/no/such"}},
       422,
       "INVALID_KIND",
       "",
       ""},
      {"missing folder",
       {{"kind", "music"}, {"path", media + "/none"}},
       422,
       "INVALID_PATH",
       "",
       ""},
      {"a file", {{"kind", "music"}, {"path", media + "/file.txt"}}, 422, "INVALID_PATH", "", ""},
      {"NUL in path",
       {{"kind", "music"}, {"path", media + std::string("\0x", 2)}},
       422,
       "INVALID_PATH",
       "",
       ""},
      {"very long path",
       {{"kind", "music"}, {"path", "/" + std::string(100000, 'a')}},
       422,
       "INVALID_PATH",
       "",
       ""},
      {"cleaned",
       {{"kind", "movies"}, {"path", "  " + media + "//./Movies/../Movies/  "}},
       200,
       nullptr,
       media + "/Movies",
       "Movies"},
      {"root keeps its slash",
       {{"kind", "series"}, {"path", "/"}, {"name", "  "}},
       200,
       nullptr,
       "/",
       "Series"},
      {"own name",
       {{"kind", "music"}, {"path", media}, {"name", " Tunes "}},
       200,
       nullptr,
       media,
       "Tunes"},
      {"same folder again", {{"kind", "music"}, {"path", media}}, 200, nullptr, media, "Music"},
  };
  // Each successful add answers the whole list, so its size grows by one for every accepted case.
  size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = add(c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (c.error) {
      EXPECT_EQ(r.body["error"], c.error);
      continue;
    }
    ASSERT_EQ(r.body["data"].size(), ++rows);
    // The new library is last in the list, which is ordered by ascending id.
    const json& lib = r.body["data"].back();
    EXPECT_EQ(lib["path"], c.wantPath);
    EXPECT_EQ(lib["name"], c.wantName);
    EXPECT_EQ(lib["kids"], false);
    EXPECT_EQ(lib["last_scan"], "");
    EXPECT_EQ(lib["count"], 0);
  }
  Reply bad = add({{"kind", "music"}, {"path", "/no/such"}});
  EXPECT_EQ(bad.body["message"], "This folder does not exist or cannot be read.");
  Reply kind = add({{"kind", "x"}});
  EXPECT_EQ(kind.body["message"], "Choose Movies, Series or Music.");
  // Distinct ids in ascending order.
  const json all = list().body["data"];
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]["id"], all[i]["id"]);
}

// The kids action on POST libraries sets the flag. true, 1, "1" and case-insensitive "on", "yes"
// or "true" count as true, and anything else counts as false. The id may be sent as a number or as
// text.
TEST_F(Libraries, KidsFlag) {
  add({{"kind", "movies"}, {"path", media}});
  const int64_t id = list().body["data"][0]["id"];
  struct Case {
    const char* name;
    json kids;
    json id;
    bool want;
  } cases[] = {
      {"boolean true", true, id, true},
      {"boolean false", false, id, false},
      {"text 1", "1", id, true},
      {"text 0", "0", id, false},
      {"ON", "ON", id, true},
      {"other text", "sure", id, false},
      {"Yes", "Yes", std::to_string(id), true},
      {"TRUE", "TRUE", id, true},
      {"null", nullptr, id, false},
      {"number 1", 1, id, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = add({{"action", "kids"}, {"id", c.id}, {"kids", c.kids}});
    ASSERT_EQ(r.status, 200);
    // The last case sets kids to true, which is why the unknown-id checks below expect true.
    EXPECT_EQ(r.body["data"][0]["kids"], c.want);
  }
  // Unknown ids answer the list unchanged; no library is added by the action.
  for (json other : {json(id + 1000), json("abc"), json(nullptr)}) {
    Reply r = add({{"action", "kids"}, {"id", other}, {"kids", false}});
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body["data"].size(), 1u);
    EXPECT_EQ(r.body["data"][0]["kids"], true);
  }
}

// A library's count includes only top-level titles. One series with its season and episodes counts
// 1, and one album with three tracks counts 1.
TEST_F(Libraries, DeleteAndCounts) {
  add({{"kind", "series"}, {"path", media}});
  add({{"kind", "music"}, {"path", media}});
  const json libs = list().body["data"];
  const int64_t series = libs[0]["id"], music = libs[1]["id"];
  auto item = [&](int64_t lib, const char* kind) {
    exec(
        "INSERT INTO items(library_id,kind,key,title) "
        "VALUES(?,?,hex(randomblob(8)),'t')",
        {lib, kind});
  };
  for (const char* k : {"series", "season", "episode", "episode"}) item(series, k);
  for (const char* k : {"album", "track", "track", "track"}) item(music, k);
  const json counted = list().body["data"];
  EXPECT_EQ(counted[0]["count"], 1);
  EXPECT_EQ(counted[1]["count"], 1);

  // A missing, non-numeric, unknown or fractional id deletes nothing and still answers 200 with
  // both libraries.
  for (const char* q : {"", "?id=", "?id=abc", "?id=99999", "?id=1.5"}) {
    SCOPED_TRACE(q);
    Reply r = as(token, "DELETE", std::string("libraries") + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["data"].size(), 2u);
  }
  Reply r = as(token, "DELETE", "libraries?id=" + std::to_string(series));
  ASSERT_EQ(r.body["data"].size(), 1u);
  EXPECT_EQ(r.body["data"][0]["id"], music);
  // Deleting a library removes its items too, while the other library keeps all four of its items.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE library_id=?", {series}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE library_id=?", {music}), 4);
}

// A zero start delay makes Watch run its first pass at once, and that pass is awaited before
// counting. GET, PUT and DELETE only report scan status. POST and adding a library each wake a new
// pass.
TEST_F(Libraries, ScanWakesTheScannerOnlyOnPost) {
  scanner().setStartDelay(std::chrono::milliseconds(0));
  std::thread watch([this] { scanner().Watch(); });
  ASSERT_TRUE(testing::eventually([&] { return scanner().passesDone() == 1; }));

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    Reply r = as(token, method, "scan");
    EXPECT_EQ(r.status, 200);
    for (const char* k : {"running", "status", "progress", "total", "last_run", "ffmpeg"})
      EXPECT_TRUE(r.body["data"].contains(k)) << k;
  }
  // The 200 ms wait gives a wrongly started pass time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(scanner().passesDone(), 1u) << "a GET must not start a pass";

  Reply r = as(token, "POST", "scan");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(testing::eventually([&] { return scanner().passesDone() >= 2; }));
  const uint64_t afterScan = scanner().passesDone();

  add({{"kind", "movies"}, {"path", media}});
  EXPECT_TRUE(testing::eventually([&] { return scanner().passesDone() > afterScan; }));
  // The pass woken by the add records the library's last_scan time, so the field becomes
  // non-empty.
  EXPECT_TRUE(testing::eventually(
      [&] { return as(token, "GET", "libraries").body["data"][0]["last_scan"] != ""; }));
  // stop comes before join so Watch can return and the thread can be joined.
  scanner().stop();
  watch.join();
}

}  // namespace
}  // namespace mirvado::admin_test
