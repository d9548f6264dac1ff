// Media streams over real HTTP: the signature check, byte ranges, conditional
// requests, HEAD, files that are gone or are not regular files, clients that leave
// mid-stream, the stream key across restarts and concurrent first uses.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "http/date.h"
#include "playback/media.h"
#include "support/media.h"
#include "support/wait.h"

namespace mirvado::playback_test {
namespace {

using testing::HeaderList;

// Same setup as ClientsTest: a copy of the clip with modification time kMtime, its exact bytes and
// its item id.
class StreamTest : public PlaybackFixture {
 protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    if (HasFatalFailure()) return;
    clip_ = dir() + "/clip.webm";
    test::copyFile(webm(), clip_);
    test::setMtime(clip_, kMtime);
    bytes_ = test::readFile(clip_);
    id_ = addItem({.path = clip_});
  }

  static constexpr int64_t kMtime = 1'700'000'000;
  std::string clip_;
  std::string bytes_;
  int64_t id_ = 0;
};

// Error answers are the message plus a newline as UTF-8 plain text with nosniff; every failing
// case below goes through this check.
void expectPlain(const testing::HttpResult& res, int status, const std::string& text) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, text + "\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(StreamTest, OnlyValidSignaturesOpenTheStream) {
  const std::string path = "/stream/" + std::to_string(id_);
  const std::string good = signedUrl(path);
  // The raw key lets cases build signatures by hand with api::sign.
  const std::string key = ctx().StreamKeys.get();
  // Sixty seconds ahead, so hand-built URLs fail only for the reason each case names.
  const int64_t later = api::unixNow() + 60;
  struct Case {
    const char* name;
    std::string url;
    int status;
  };
  // Each refused URL gets the same 403 "link expired" text whatever is wrong with it. The other
  // item's case reuses a signature made for this item's path, so the signature covers the path;
  // extra query parameters are ignored.
  const Case cases[] = {
      {"fresh URL", good, 200},
      {"extra parameters", good + "&player=1", 200},
      {"expired a second ago", signedUrlAt(path, api::unixNow() - 1), 403},
      {"other item's path", url("/stream/" + std::to_string(id_ + 1) + "?e=" +
                                std::to_string(later) + "&s=" + api::sign(key, path, later)),
       403},
      {"signature altered", good.substr(0, good.size() - 1) + (good.back() == 'a' ? "b" : "a"), 403},
      {"signature upper case",
       url(path + "?e=" + std::to_string(later) + "&s=" + [&] {
         // A correct signature whose letters are upper-cased; the test expects the comparison to
         // be case sensitive.
         std::string s = api::sign(key, path, later);
         // The cast to unsigned char keeps toupper defined for bytes above 127.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }()),
       403},
      {"no query", url(path), 403},
      {"signed with another key",
       url(path + "?e=" + std::to_string(later) + "&s=" + api::sign(key + "x", path, later)), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(c.url);
    if (c.status == 200) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, bytes_);
      EXPECT_EQ(res.header("Content-Type"), "video/webm");
    } else {
      expectPlain(res, c.status, "link expired");
    }
  }
}

TEST_F(StreamTest, ByteRanges) {
  const std::string url = signedUrl("/stream/" + std::to_string(id_));
  const size_t n = bytes_.size();
  const std::string total = std::to_string(n);
  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string contentRange;
    std::string body;  // exact body, when not multipart
  };
  const Case cases[] = {
      {"no range", "", 200, "", bytes_},
      {"0- is the whole file as 206", "bytes=0-", 206, "bytes 0-" + std::to_string(n - 1) + "/" + total,
       bytes_},
      {"first 100 bytes", "bytes=0-99", 206, "bytes 0-99/" + total, bytes_.substr(0, 100)},
      {"middle", "bytes=1000-1999", 206, "bytes 1000-1999/" + total, bytes_.substr(1000, 1000)},
      {"suffix", "bytes=-10", 206, "bytes " + std::to_string(n - 10) + "-" + std::to_string(n - 1) + "/" + total,
       bytes_.substr(n - 10)},
      {"end past the file is cut", "bytes=10-99999999999", 206,
       "bytes 10-" + std::to_string(n - 1) + "/" + total, bytes_.substr(10)},
      {"start at the end", "bytes=" + total + "-", 416, "bytes */" + total, ""},
      {"far beyond the end", "bytes=" + std::to_string(n * 1000) + "-" + std::to_string(n * 2000), 416,
       "bytes */" + total, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    // The no-range case sends no Range header at all.
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto res = get(url, h);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Range"), c.contentRange);
    // 416 answers are checked only by status and Content-Range.
    if (c.status == 416) continue;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.header("Content-Type"), "video/webm");
    EXPECT_EQ(res.header("Last-Modified"), http::formatHttpDate(kMtime));
  }

  // Two ranges come back as one multipart body; each part is found as its Content-Range and
  // Content-Type headers, a blank line and its bytes.
  auto multi = get(url, {{"Range", "bytes=0-9,100-109"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-9/" + total + "\r\nContent-Type: video/webm\r\n\r\n" +
                            bytes_.substr(0, 10)),
            std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 100-109/" + total + "\r\nContent-Type: video/webm\r\n\r\n" +
                            bytes_.substr(100, 10)),
            std::string::npos);
}

TEST_F(StreamTest, ConditionalRequestsAndHead) {
  const std::string url = signedUrl("/stream/" + std::to_string(id_));
  const std::string at = http::formatHttpDate(kMtime);
  // HTTP dates have one-second resolution, so one second earlier is the nearest date that differs.
  const std::string before = http::formatHttpDate(kMtime - 1);
  const std::string after = http::formatHttpDate(kMtime + 3600);
  struct Case {
    const char* name;
    HeaderList headers;
    int status;
    size_t bodySize;
  };
  // If-Modified-Since at or after the file time gives 304, earlier gives the full file;
  // If-Unmodified-Since earlier gives 412. If-Range honours the range only when its date equals
  // Last-Modified, so an earlier date or any entity tag gets the whole file with 200.
  const Case cases[] = {
      {"If-Modified-Since the file's time", {{"If-Modified-Since", at}}, 304, 0},
      {"If-Modified-Since later", {{"If-Modified-Since", after}}, 304, 0},
      {"If-Modified-Since earlier", {{"If-Modified-Since", before}}, 200, bytes_.size()},
      {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", before}}, 412, 0},
      {"If-Unmodified-Since the file's time", {{"If-Unmodified-Since", at}}, 200, bytes_.size()},
      {"If-Range with the date", {{"Range", "bytes=0-99"}, {"If-Range", at}}, 206, 100},
      {"If-Range with another date", {{"Range", "bytes=0-99"}, {"If-Range", before}}, 200, bytes_.size()},
      {"If-Range with an entity tag", {{"Range", "bytes=0-99"}, {"If-Range", "\"x\""}}, 200, bytes_.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(url, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body.size(), c.bodySize);
    // No answer carries an ETag, so an entity tag in If-Range can never match.
    EXPECT_FALSE(res.has("ETag"));
  }

  // HEAD reports the full length in Content-Length but sends no body.
  auto head = testing::httpRequest("HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(bytes_.size()));
  EXPECT_EQ(head.header("Content-Type"), "video/webm");
  auto post = testing::httpRequest("POST", url, "x");
  EXPECT_EQ(post.status, 200) << "every method is served alike";
  EXPECT_EQ(post.body, bytes_);
}

TEST_F(StreamTest, MissingItemsAndFiles) {
  const std::string fifo = dir() + "/pipe.webm";
  // A named pipe: a path that exists but is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string gone = dir() + "/gone.webm";
  test::copyFile(webm(), gone);
  const int64_t goneID = addItem({.path = gone});
  // The row keeps pointing at a path that no longer exists.
  std::filesystem::remove(gone);
  const int64_t deleted = addItem({.path = clip_});
  // This id now has no row at all.
  exec("DELETE FROM items WHERE id=?", {deleted});
  const int64_t fifoID = addItem({.path = fifo});
  const int64_t dirID = addItem({.path = dir()});
  // A series row with an empty path.
  const int64_t seriesID = addItem({.kind = "series"});
  // A character device; reading /dev/zero never reaches an end.
  const int64_t devID = addItem({.path = "/dev/zero"});
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  // Missing rows and ids that do not parse get "404 page not found"; rows whose path is missing or
  // not a regular file get "file not available", both with status 404.
  const Case cases[] = {
      {"deleted item", "/stream/" + std::to_string(deleted), "404 page not found"},
      {"id that is no number", "/stream/abc", "404 page not found"},
      {"empty id", "/stream/", "404 page not found"},
      {"vanished file", "/stream/" + std::to_string(goneID), "file not available"},
      {"named pipe", "/stream/" + std::to_string(fifoID), "file not available"},
      {"folder", "/stream/" + std::to_string(dirID), "file not available"},
      {"device", "/stream/" + std::to_string(devID), "file not available"},
      {"row without a file", "/stream/" + std::to_string(seriesID), "file not available"},
      {"subtitle of a deleted item", "/stream/" + std::to_string(deleted) + "/sub/0", "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is signed correctly, so only the item or file decides the answer.
    expectPlain(get(signedUrl(c.path)), 404, c.text);
  }
  // Any other shape below an item is its media file.
  auto odd = get(signedUrl("/stream/" + std::to_string(id_) + "/extra"));
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body, bytes_);
}

// Descriptors of this process that point at `path`.
int openCount(const std::string& path) {
  // Walks /proc/self/fd and counts links whose target equals path; returns -1 when the directory
  // cannot be opened.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminating NUL, so only len bytes are compared; the . and .. entries are
    // not links, fail readlink and are skipped.
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    // Targets are absolute resolved paths, which is why big is built from canonical(dir()).
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

int fdCount() {
  int n = 0;
  // The count includes the descriptor the iterator itself holds, the same on every call, so counts
  // compare.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(StreamTest, ClientLeavingMidStreamFreesFileAndConnection) {
  // A file far larger than any socket buffer, so the server is still sending when
  // the client goes. Sparse: it costs no disk.
  const std::string big = std::filesystem::canonical(dir()).string() + "/big.mkv";
  { std::ofstream(big).close(); }
  // 1ull << 30 bytes is 1 GiB, against the 64 KiB read below.
  std::filesystem::resize_file(big, 1ull << 30);
  const int64_t bigID = addItem({.path = big});
  // Keeps only the path and query, for the hand-written request line.
  const std::string target = signedUrl("/stream/" + std::to_string(bigID)).substr(url("").size());
  ASSERT_EQ(get(url("/")).status, 302);  // warm up: pools and threads exist
  // Counted after the warm-up, so threads and pools it created are in the baseline.
  const int baseline = fdCount();

  // Three rounds, so a descriptor leaked per client would show up above the baseline.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      // RawConnection lets the test write the request itself and close the connection while the
      // body is still arriving.
      testing::RawConnection c(port());
      c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      // At most 64 KiB of the 1 GiB body, enough to hold the status line.
      std::string got = c.readAtMost(64 * 1024, std::chrono::seconds(10));
      ASSERT_NE(got.find("200 OK"), std::string::npos);
      ASSERT_TRUE(testing::eventually([&] { return openCount(big) == 1; }))
          << "the stream holds the file open while it runs";
      c.close();
    }
    // eventually retries until the server notices the closed connection and releases the file and
    // its descriptors.
    EXPECT_TRUE(testing::eventually([&] { return openCount(big) == 0; })) << "file still open";
    EXPECT_TRUE(testing::eventually([&] { return fdCount() <= baseline; }))
        << "descriptors " << fdCount() << " > baseline " << baseline;
  }
}

TEST_F(StreamTest, UrlsStayValidAfterRestart) {
  const std::string path = "/stream/" + std::to_string(id_);
  // The target carries the signature made with the first server's key.
  const std::string target = signedUrl(path).substr(url("").size());
  const std::string key = text("SELECT value FROM settings WHERE key='stream_key'");
  ASSERT_EQ(key.size(), 64u);

  // A second App on the same data folder, with its own Store, router and test server, stands for a
  // restarted server.
  App again(ctx().DataDir, 0);
  auto db = store::Store::Open(ctx().DataDir + "/mirvado.db");
  ASSERT_TRUE(db) << db.error().message;
  again.DB = std::move(*db);
  auto router = std::make_shared<http::Router>();
  again.routes(*router);
  testing::TestServer second(http::commonHeaders(
      [router](http::Response& w, const http::Request& r) { router->serve(w, r); }));
  // A URL signed before the restart still opens the stream.
  auto res = testing::httpGet(second.url(target));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, bytes_);
  // The second App loaded the stored key rather than making a new one.
  EXPECT_EQ(again.apiContext().StreamKeys.get(), key);
  second.stop();
}

TEST(StreamKey, ConcurrentFirstUsesAgreeOnOneKey) {
  // Two stores on one fresh file stand for two server processes; two key objects
  // per store for two independent caches. Every first use must get the key that
  // ends up stored.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string dir = test::makeTempDir("mirvado-key");
    auto a = store::Store::Open(dir + "/mirvado.db");
    auto b = store::Store::Open(dir + "/mirvado.db");
    ASSERT_TRUE(a && b);
    // t % 4 spreads the 16 threads over four caches, four threads each, two caches per store.
    api::StreamKey keys[] = {api::StreamKey(**a), api::StreamKey(**a), api::StreamKey(**b),
                             api::StreamKey(**b)};
    constexpr int kThreads = 16;
    // The barrier releases all threads together, so the first uses overlap.
    std::barrier start(kThreads);
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = keys[t % 4].get();
      });
    for (auto& t : threads) t.join();
    auto stored = (*a)->queryText("SELECT value FROM settings WHERE key='stream_key'");
    // Both the query result and the stored value must be present.
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->size(), 64u);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], **stored) << "thread " << t;
    // A URL signed by any of them validates against a fresh reader of the store.
    api::StreamKey fresh(**b);
    EXPECT_EQ(fresh.get(), **stored);
    // Each round starts from a fresh database file.
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace mirvado::playback_test
