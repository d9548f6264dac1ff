// Settings, folder browsing and the item overview over HTTP.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/admin.h"
#include "admin/fixture.h"
#include "admin/input.h"

namespace mirvado::admin_test {
namespace {

namespace fs = std::filesystem;

// Fixture for admin tests that need a signed-in administrator; the base SetUp runs first, and the
// token from setUp() is then used by every as() call in the tests.
class Settings : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    token = setUp();
  }
  std::string token;
};

TEST_F(Settings, ReadAndWrite) {
  // A fresh install reports exactly seven keys, and only server_name has a default; every other
  // value is the empty string, not null.
  const json fresh = as(token, "GET", "settings").body["data"];
  EXPECT_EQ(fresh, (json{{"server_name", "MIRVADO Server"},
                         {"support_email", ""},
                         {"allow_register", ""},
                         {"device_limit", ""},
                         {"tmdb_key", ""},
                         {"metadata_language", ""},
                         {"scan_hours", ""}}));
  // The cases run in order and share one database, so a later case sees what earlier ones stored:
  // "outside key ignored" expects "Den" from "name set". A null want means only the status and the
  // key count are checked.
  struct Case {
    const char* name;
    const char* method;
    json body;
    const char* key;
    const char* want;
  } cases[] = {
      {"number", "POST", {{"scan_hours", 12}}, "scan_hours", "12"},
      {"boolean", "POST", {{"allow_register", true}}, "allow_register", "1"},
      {"blanks trimmed", "POST", {{"support_email", "  yes \t"}}, "support_email", "yes"},
      {"null stores empty", "POST", {{"scan_hours", nullptr}}, "scan_hours", ""},
      {"fraction", "POST", {{"scan_hours", 1.5}}, "scan_hours", "1.5"},
      {"empty name stays empty", "POST", {{"server_name", ""}}, "server_name", ""},
      {"PUT writes nothing", "PUT", {{"server_name", "Put"}}, "server_name", ""},
      {"name set", "POST", {{"server_name", " Den "}}, "server_name", "Den"},
      {"outside key ignored", "POST", {{"stream_key", "x"}}, "server_name", "Den"},
      {"1 MiB value far past any length",
       "POST",
       {{"tmdb_key", std::string(1000000, 'k')}},
       "tmdb_key",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // stream_key is read straight from the database before each request to show that no POST
    // changes it, even one that names stream_key; COALESCE gives "" when the row is absent.
    const std::string streamKey = text(
        "SELECT COALESCE((SELECT value FROM "
        "settings WHERE key='stream_key'),'')");
    Reply r = as(token, c.method, "settings", c.body);
    ASSERT_EQ(r.status, 200);
    // Every reply carries the full set of seven keys, whatever was posted.
    EXPECT_EQ(r.body["data"].size(), 7u);
    // The 1 MiB tmdb_key case has a null want, so for it only the 200 status and the key count are
    // asserted.
    if (c.want) {
      EXPECT_EQ(r.body["data"][c.key], c.want);
    }
    // The POST reply must equal a following GET, so the reply shows what was stored rather than
    // what was sent.
    EXPECT_EQ(as(token, "GET", "settings").body["data"], r.body["data"]);
    EXPECT_EQ(text("SELECT COALESCE((SELECT value FROM settings WHERE "
                   "key='stream_key'),'')"),
              streamKey);
  }
  // Other keys are untouched by a one-key POST.
  const json now = as(token, "GET", "settings").body["data"];
  // Values from earlier cases survive later POSTs of other keys: "boolean" stored "1" and "blanks
  // trimmed" stored "yes".
  EXPECT_EQ(now["allow_register"], "1");
  EXPECT_EQ(now["support_email"], "yes");
  // A body over 1 MiB reads as empty and changes nothing.
  Reply huge = as(token, "POST", "settings", {{"server_name", std::string(2 << 20, 'n')}});
  EXPECT_EQ(huge.body["data"]["server_name"], "Den");
}

// Builds a scratch tree under dataDir() with names that differ only in case, dot and dollar names,
// a plain file, a symlink and a FIFO, so every listing rule can be checked against one folder.
class Browse : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    root = dataDir() + "/tree";
    for (const char* d : {"Banana", "apple", ".git", "$Recycle.Bin", "cherry", "Apple2"})
      fs::create_directories(root + "/" + d);
    std::ofstream(root + "/file.txt") << "x";
    // link points at apple, yet the expected listing below omits it, so a symlink to a folder is
    // not listed.
    fs::create_symlink(root + "/apple", root + "/link");
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  }
  // The path goes through enc() so that slashes, dots and an embedded NUL survive the query
  // string.
  Reply browse(const std::string& path) { return as(token, "GET", "browse?path=" + enc(path)); }
  std::string root;
};

TEST_F(Browse, TopLevel) {
  // With no path parameter the reply is the top level: an empty path and parent, and a list whose
  // first entry is the filesystem root "/".
  Reply r = as(token, "GET", "browse");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["path"], "");
  EXPECT_EQ(r.body["data"]["parent"], "");
  const json& dirs = r.body["data"]["dirs"];
  ASSERT_GE(dirs.size(), 1u);
  EXPECT_EQ(dirs[0], (json{{"name", "/"}, {"path", "/"}}));
  // At the top level each entry's name equals its path.
  for (const auto& d : dirs) EXPECT_EQ(d["name"], d["path"]);
  // An empty path= parameter must give the same list as no parameter at all.
  EXPECT_EQ(as(token, "GET", "browse?path=").body["data"]["dirs"], dirs);
}

TEST_F(Browse, FolderWithFifoFileAndLink) {
  Reply r = browse(root);
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(r.body["data"]["path"], root);
  // parent is the containing folder, which is dataDir() here because root is dataDir() + "/tree".
  EXPECT_EQ(r.body["data"]["parent"], dataDir());
  // The expected order ignores case ("apple", "Apple2", "Banana", "cherry"); .git, $Recycle.Bin,
  // the file, the symlink and the FIFO are all left out.
  json want = json::array();
  for (const char* n : {"apple", "Apple2", "Banana", "cherry"})
    want.push_back(json{{"name", n}, {"path", root + "/" + n}});
  EXPECT_EQ(r.body["data"]["dirs"], want);

  // The parent comes from the path text as asked, not from the resolved folder: root +
  // "/./apple/.." has parent root + "/apple", "." has none, and a trailing slash yields root
  // itself.
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string parent;
  } cases[] = {
      {"root", "/", 200, ""},
      {"working folder", ".", 200, ""},
      {"trailing slash kept as asked", root + "/", 200, root},
      {"dot segments", root + "/./apple/..", 200, root + "/apple"},
      {"empty folder", root + "/cherry", 200, root},
      {"missing", root + "/none", 422, ""},
      {"a file", root + "/file.txt", 422, ""},
      {"the FIFO itself", root + "/pipe", 422, ""},
      {"NUL inside", root + std::string("\0x", 2), 422, ""},
      {"name 10x the longest allowed", "/" + std::string(2550, 'a'), 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply b = browse(c.path);
    EXPECT_EQ(b.status, c.status) << b.raw.body;
    if (c.status == 200) {
      // The path comes back exactly as asked, with any trailing slash and dot segments kept.
      EXPECT_EQ(b.body["data"]["path"], c.path);
      EXPECT_EQ(b.body["data"]["parent"], c.parent);
      for (const auto& d : b.body["data"]["dirs"]) {
        // Child paths are built by admin::childFolder from the asked path, and none may contain
        // "//", even when the asked path is "/" or ends in a slash.
        EXPECT_EQ(d["path"], admin::childFolder(c.path, d["name"].get<std::string>()));
        EXPECT_EQ(d["path"].get<std::string>().find("//"), std::string::npos);
      }
    } else {
      // A missing path, a file, the FIFO, an embedded NUL and an over-long name all give the
      // caller the same error and message.
      EXPECT_EQ(b.body["error"], "INVALID_PATH");
      EXPECT_EQ(b.body["message"], "This folder cannot be opened.");
    }
  }
}

// Far past any plausible folder size: every one of 100 000 sub-folders listed,
// in order, through one request.
TEST_F(Browse, HundredThousandEntries) {
  // On a memory file system where there is one: removing 100 000 entries from a
  // disk can take minutes.
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : dataDir();
  // mkdtemp rewrites the trailing XXXXXX of pattern in place, so pattern afterwards holds the name
  // of the folder it created.
  char tmpl[] = "/mirvado-browse-XXXXXX";
  std::string pattern = base + tmpl;
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string big = pattern;
  // 50 000 folders plus 50 000 files make the 100 000 entries; only the folders should come back.
  constexpr int kFolders = 50000, kFiles = 50000;
  for (int i = 0; i < kFolders; ++i) {
    ASSERT_EQ(::mkdir((big + "/d" + std::to_string(i)).c_str(), 0755), 0);
  }
  for (int i = 0; i < kFiles; ++i) std::ofstream(big + "/f" + std::to_string(i));
  // The tree is removed before any assertion, so a failing ASSERT, which returns from the test,
  // cannot leave 100 000 entries behind.
  Reply r = browse(big);
  std::error_code ec;
  fs::remove_all(big, ec);
  ASSERT_EQ(r.status, 200);
  const json& dirs = r.body["data"]["dirs"];
  ASSERT_EQ(dirs.size(), static_cast<size_t>(kFolders));
  // Each name must be strictly greater than the one before it, so the list is sorted with no
  // duplicates; plain byte comparison works here because every name is "d" followed by digits.
  for (size_t i = 1; i < dirs.size(); ++i) {
    ASSERT_LT(dirs[i - 1]["name"].get<std::string>(), dirs[i]["name"].get<std::string>());
  }
}

// An unreadable folder, seen by an ordinary user (the handler runs on a thread
// that has dropped root's rights, so the check holds when tests run as root).
TEST_F(Browse, UnreadableFolder) {
  const std::string locked = root + "/Banana";
  // Banana gets no permissions, while dataDir() and root are opened to 0755, so the unprivileged
  // thread can reach Banana and fails only when reading it.
  fs::permissions(locked, fs::perms::none);
  fs::permissions(dataDir(), fs::perms(0755));
  fs::permissions(root, fs::perms(0755));
  // The handler is called directly with a Context built from the fixture, without HTTP, so that it
  // runs on the thread whose credentials were changed.
  admin::Context ctx{this->ctx(), nullptr, 0, {}};
  http::Response w;
  bool dropped = true;
  std::thread user([&] {
    // The raw syscalls change the credentials of the calling thread only, whereas the libc
    // wrappers apply to every thread, so the rest of the test process keeps its rights for
    // cleanup.
    if (::geteuid() == 0 && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                             ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                             ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)) {
      // If dropping fails, the handler is not called, and the test fails on dropped instead of
      // passing on a read made as root.
      dropped = false;
      return;
    }
    http::Request r;
    r.method = "GET";
    r.rawQuery = "path=" + enc(locked);
    admin::wBrowse(ctx, w, r);
  });
  user.join();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(w.status, 422);
  EXPECT_NE(w.body.find("\"INVALID_PATH\""), std::string::npos) << w.body;
  // Permissions are restored so that Banana can be removed again afterwards.
  fs::permissions(locked, fs::perms(0755));
}

TEST_F(Settings, Items) {
  exec("INSERT INTO libraries(name,kind,path) VALUES('M','movies','/m')");
  // 130 movies exceed the 60 returned, so the default list is cut short; its first card is "Movie
  // 129", the one inserted last.
  for (int i = 0; i < 130; ++i)
    exec(
        "INSERT INTO items(library_id,kind,key,title,poster) "
        "VALUES(1,'movie',?,?,'p.jpg')",
        {"k" + std::to_string(i), "Movie " + std::to_string(i)});
  exec(
      "INSERT INTO items(library_id,kind,key,title) "
      "VALUES(1,'series','s','Show')");
  // An empty or missing kind means movies. An unknown kind, including one that carries SQL text,
  // gives an empty list rather than an error.
  struct Case {
    const char* name;
    const char* query;
    size_t size;
    const char* firstTitle;
  } cases[] = {
      {"default kind", "", 60, "Movie 129"},
      {"empty kind", "?kind=", 60, "Movie 129"},
      {"series", "?kind=series", 1, "Show"},
      {"unknown", "?kind=opera", 0, nullptr},
      {"quote in kind", "?kind=%27%20OR%201%3D1--", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = as(token, "GET", std::string("items") + c.query);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body["data"].size(), c.size);
    if (c.firstTitle) {
      EXPECT_EQ(r.body["data"][0]["title"], c.firstTitle);
    }
  }
  const json card = as(token, "GET", "items").body["data"][0];
  // Each card carries an image link under /img/ rather than only the stored "p.jpg".
  EXPECT_NE(card.dump().find("/img/"), std::string::npos) << card.dump();
}

}  // namespace
}  // namespace mirvado::admin_test
