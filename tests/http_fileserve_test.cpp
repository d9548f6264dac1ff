// The file server over a real socket: byte ranges, conditional requests, HEAD,
// content types, the whole-file entry's errors and the built-in admin files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "http/date.h"
#include "http/embedded.h"
#include "http/fileserve.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace mirvado::http {
namespace {

namespace fs = std::filesystem;
using testing::HeaderList;
using testing::httpGet;
using testing::httpRequest;
using testing::TestServer;

constexpr size_t kSize = 10000;

// Builds n lowercase letters in which neighbouring bytes always differ, so a body cut at a wrong
// offset cannot match by chance. For example, i=0 gives 'a' and i=1 gives 7, 'h'. At i=26 the
// value is (182+1)%26=1, 'b'. Each step adds 7, or 8 when i/26 steps up, so the letter always
// changes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// A 3000-byte body that the /blob route serves from memory, with no file and no modification time
// behind it.
const std::string kBlob = pattern(3000);

class FileServeTest : public ::testing::Test {
 protected:
  // The directory name carries the process id, so test binaries running at the same time do not
  // share files. server_ is declared after dir_ and data_, so both exist before the handler that
  // captures this is built, and server_ is destroyed before them.
  FileServeTest()
      : dir_(fs::temp_directory_path() / ("mirvado-fileserve-" + std::to_string(::getpid()))),
        server_([this](Response& w, const Request& r) { route(w, r); }) {}

  // Every test starts with these files. data.bin holds the 10 000-byte pattern. The .unknownext
  // files have no known extension, so their type must come from their bytes. empty.bin covers the
  // zero-length case.
  void SetUp() override {
    fs::create_directories(dir_ / "folder");
    write("data.bin", data_);
    write("movie.mp4", "not really a movie");
    write("CLIP.MKV", "x");
    write("notes.unknownext", "just some words\n");
    write("image.unknownext", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write("binary.unknownext", std::string("\x01\x02\x00\x03", 4));
    write("empty.bin", "");
    // modtime_ is read through platform::File, the same call the routes use, so expected
    // Last-Modified values and conditional dates match what the server sees, to the second.
    auto f = platform::File::open((dir_ / "data.bin").string());
    ASSERT_TRUE(f);
    modtime_ = (*f)->mtime();
  }
  // One test makes secret.bin unreadable, so its permissions are restored first to let remove_all
  // delete it. Both calls take an error_code, so a missing file or folder is ignored instead of
  // throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "secret.bin", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Maps URL prefixes to the entry points under test. rest() strips the prefix, so
  // /content/data.bin opens dir_/data.bin and passes "data.bin" as the name used for the type
  // lookup.
  void route(Response& w, const Request& r) {
    std::string_view p = r.path;
    auto rest = [&](std::string_view prefix) { return std::string(p.substr(prefix.size())); };
    if (p.starts_with("/content/")) {
      auto f = platform::File::open((dir_ / rest("/content/")).string());
      // A failed open is answered here with 404, so serveContent only ever sees an opened file; a
      // FIFO behind /content/ gets this answer too.
      if (!f) return w.plainText(404, "file not available");
      std::time_t mt = (*f)->mtime();
      serveContent(w, r, rest("/content/"), mt, *f);
    } else if (p.starts_with("/typed/")) {
      // Set before serveContent, so the ContentTypes test can check that a type already on the
      // response is kept rather than replaced by the extension's type.
      w.headers.set("Content-Type", "video/x-custom");
      auto f = platform::File::open((dir_ / rest("/typed/")).string());
      serveContent(w, r, rest("/typed/"), (*f)->mtime(), *f);
    } else if (p.starts_with("/file/")) {
      // Set before serveFile. The error tests expect this header to be gone from the 403, 404 and
      // 500 answers and present only on the 200.
      w.headers.set("Cache-Control", "public, max-age=604800");
      serveFile(w, r, (dir_ / rest("/file/")).string());
    } else if (p == "/blob") {
      serveBlob(w, r, "blob.bin", kBlob);
    } else if (p.starts_with("/web/")) {
      // substr(5) drops all of "/web/". So /web/app.js asks for "app.js", and the bare /web/ asks
      // for the empty name, which the admin test expects to give index.html.
      serveEmbedded(w, r, p.substr(5));
    } else {
      w.plainText(404, "404 page not found");
    }
  }

  std::string url(std::string_view target) const { return server_.url(target); }

  fs::path dir_;
  const std::string data_ = pattern(kSize);
  std::time_t modtime_ = 0;
  TestServer server_;
};

// Each case sends at most one Range header to data.bin and checks the status, Content-Range,
// Accept-Ranges, length and exact body; start and length pick the expected slice of data_.
TEST_F(FileServeTest, Ranges) {
  struct Case {
    const char* name;
    const char* range;  // "" = no Range header
    int status;
    const char* contentRange;  // "" = header absent
    size_t start, length;      // expected body slice (for 200/206)
  };
  // The last rows show when the server falls back to 200. "bytes=0-" asks for 10000 bytes, equal
  // to the size, and is still a 206. "0-9999,0-1" asks for 10002 bytes in total, more than the
  // file, so the whole file comes as a plain 200 even though the two ranges overlap. An
  // unsatisfiable part is dropped as long as another part remains.
  const Case cases[] = {
      {"no range", "", 200, "", 0, kSize},
      {"first 100 bytes", "bytes=0-99", 206, "bytes 0-99/10000", 0, 100},
      {"whole file as a range", "bytes=0-", 206, "bytes 0-9999/10000", 0, kSize},
      {"open range", "bytes=9990-", 206, "bytes 9990-9999/10000", 9990, 10},
      {"suffix range", "bytes=-500", 206, "bytes 9500-9999/10000", 9500, 500},
      {"suffix longer than file", "bytes=-20000", 206, "bytes 0-9999/10000", 0, kSize},
      {"end clamped", "bytes=9000-20000", 206, "bytes 9000-9999/10000", 9000, 1000},
      {"last byte", "bytes=9999-9999", 206, "bytes 9999-9999/10000", 9999, 1},
      {"blanks around ranges", "bytes= 10-19 ", 206, "bytes 10-19/10000", 10, 10},
      {"unsatisfiable part dropped", "bytes=0-9,20000-", 206, "bytes 0-9/10000", 0, 10},
      {"ranges larger than file in sum", "bytes=0-9999,0-1", 200, "", 0, kSize},
      {"empty range list", "bytes=", 200, "", 0, kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    if (*c.range) h.emplace_back("Range", c.range);
    auto res = httpGet(url("/content/data.bin"), h);
    ASSERT_EQ(res.status, c.status) << res.error << res.body.substr(0, 200);
    EXPECT_EQ(res.header("Content-Range"), c.contentRange);
    EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.header("Content-Length"), std::to_string(c.length));
    // EXPECT_TRUE on == prints only the short message on failure, instead of both 10 000-byte
    // strings.
    EXPECT_TRUE(res.body == data_.substr(c.start, c.length)) << "body differs";
  }
}

TEST_F(FileServeTest, UnsatisfiableAndInvalidRanges) {
  struct Case {
    const char* name;
    const char* range;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"starts at size", "bytes=10000-", "invalid range: failed to overlap\n", "bytes */10000"},
      {"wholly outside", "bytes=20000-30000", "invalid range: failed to overlap\n", "bytes */10000"},
      {"empty suffix", "bytes=-0", "invalid range: failed to overlap\n", "bytes */10000"},
      {"end before start", "bytes=5-2", "invalid range\n", ""},
      {"other unit", "items=0-5", "invalid range\n", ""},
      {"not a number", "bytes=abc-", "invalid range\n", ""},
      {"no dash", "bytes=5", "invalid range\n", ""},
      {"signed number", "bytes=+5-9", "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpGet(url("/content/data.bin"), {{"Range", c.range}});
    ASSERT_EQ(res.status, 416) << res.error;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Range"), c.contentRange);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    // The error answer is plain text, so the file's own headers must not appear on it.
    EXPECT_FALSE(res.has("Accept-Ranges"));
    EXPECT_FALSE(res.has("Last-Modified"));
  }
}

// Splits a multipart/byteranges body into (headers, data) parts.
std::vector<std::pair<std::string, std::string>> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delim = "--" + boundary;
  // Parts are found by walking the delimiters. After each "--boundary", a following "--" marks the
  // closing delimiter; otherwise the CRLF is skipped, the part headers run to the blank line, and
  // the data runs up to the CRLF before the next delimiter. A malformed step stops the loop and
  // returns the parts found so far, so a short result fails the caller's size check.
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                    // CRLF after the delimiter
    size_t headerEnd = body.find("\r\n\r\n", pos);
    if (headerEnd == std::string::npos) break;
    size_t next = body.find("\r\n" + delim, headerEnd + 4);
    if (next == std::string::npos) break;
    parts.emplace_back(body.substr(pos, headerEnd - pos), body.substr(headerEnd + 4, next - headerEnd - 4));
    // next + 2 lands on the next delimiter itself, so the loop starts again with pos pointing at
    // "--boundary".
    pos = next + 2;
  }
  return parts;
}

TEST_F(FileServeTest, MultipleRangesAreMultipart) {
  // Three ranges with blanks and a suffix. "-5" means the last five bytes, 9995-9999. None of the
  // ranges overlap, so they stay three parts, in the order asked.
  auto res = httpGet(url("/content/data.bin"), {{"Range", "bytes=0-9, 100-199,-5"}});
  ASSERT_EQ(res.status, 206) << res.error;
  const std::string ctype = res.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  const std::string boundary = ctype.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
  // Each part carries its own Content-Range, so the top level has none. The total Content-Length
  // must equal the bytes actually received.
  EXPECT_FALSE(res.has("Content-Range"));
  EXPECT_TRUE(res.body.ends_with("\r\n--" + boundary + "--\r\n"));

  auto parts = parseMultipart(res.body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  struct Want {
    const char* range;
    size_t start, length;
  };
  const Want want[] = {{"bytes 0-9/10000", 0, 10}, {"bytes 100-199/10000", 100, 100}, {"bytes 9995-9999/10000", 9995, 5}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].range);
    EXPECT_NE(parts[i].first.find(std::string("Content-Range: ") + want[i].range), std::string::npos) << parts[i].first;
    EXPECT_NE(parts[i].first.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << parts[i].first;
    EXPECT_EQ(parts[i].second, data_.substr(want[i].start, want[i].length));
  }

  // A second answer uses a fresh boundary.
  auto again = httpGet(url("/content/data.bin"), {{"Range", "bytes=0-9,100-199"}});
  // Only checks that the Content-Type differs between the two answers, which holds when the
  // boundary inside it changes.
  EXPECT_NE(again.header("Content-Type"), ctype);
}

// Byte ranges of a 10 000-byte body, "a-b" each, for building long Range headers.
std::string rangeList(size_t n, uint64_t step, uint64_t width) {
  // For example, rangeList(3, 100, 10) gives "bytes=0-9,100-109,200-209". With step 1 and width 1
  // the ranges are adjacent and merge into one; with step 2 they stay disjoint.
  std::string out = "bytes=";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += std::to_string(i * step) + "-" + std::to_string(i * step + width - 1);
  }
  return out;
}

TEST(RangePlan, MergesAndCapsParts) {
  using Kind = RangePlan::Kind;
  struct Case {
    const char* name;
    std::string header;
    uint64_t size;
    Kind kind;
    std::vector<ByteRange> parts;
  };
  // The expected plan for 16 disjoint ranges: ten bytes at every multiple of 100. Sixteen is the
  // most parts a plan keeps; one more range turns the plan into Whole.
  const std::vector<ByteRange> sixteen = [] {
    std::vector<ByteRange> v;
    for (uint64_t i = 0; i < 16; ++i) v.push_back({i * 100, 10});
    return v;
  }();
  // Overlapping, adjacent or contained ranges merge, and once any merge happens the parts come out
  // sorted by start; disjoint ranges keep the order they were asked in. The byte sum decides Whole
  // before merging. 100 000 copies of 0-0 total 100 000 bytes against a 10 000 000-byte size, so
  // they stay one part. Three copies on a 2-byte body total 3 bytes and go Whole. One bad range
  // after thousands of good ones still makes the whole header Invalid.
  const Case cases[] = {
      {"one range", "bytes=0-99", 10000, Kind::Parts, {{0, 100}}},
      {"overlapping ranges merge", "bytes=0-9,5-14", 10000, Kind::Parts, {{0, 15}}},
      {"adjacent ranges merge", "bytes=0-9,10-19", 10000, Kind::Parts, {{0, 20}}},
      {"contained range merges", "bytes=0-99,10-19,200-299", 10000, Kind::Parts, {{0, 100}, {200, 100}}},
      {"merged parts come in order", "bytes=500-599,0-9,5-14", 10000, Kind::Parts, {{0, 15}, {500, 100}}},
      {"disjoint ranges keep their order", "bytes=100-199,0-9", 10000, Kind::Parts, {{100, 100}, {0, 10}}},
      {"suffix overlapping a range", "bytes=9990-9994,-8", 10000, Kind::Parts, {{9990, 10}}},
      {"16 disjoint ranges", rangeList(16, 100, 10), 10000, Kind::Parts, sixteen},
      {"17 disjoint ranges", rangeList(17, 100, 10), 10000, Kind::Whole, {}},
      {"5 000 disjoint ranges", rangeList(5000, 2, 1), 10000, Kind::Whole, {}},
      {"1 000 000 disjoint ranges", rangeList(1000000, 2, 1), 2000000, Kind::Whole, {}},
      {"5 000 ranges merging into one", rangeList(5000, 1, 1), 10000, Kind::Parts, {{0, 5000}}},
      {"100 000 copies of one byte", [] {
         std::string h = "bytes=0-0";
         for (int i = 0; i < 99999; ++i) h += ",0-0";
         return h;
       }(),
       10000000, Kind::Parts, {{0, 1}}},
      {"copies adding up to more than the body", rangeList(1, 1, 1) + ",0-0,0-0", 2, Kind::Whole, {}},
      {"thousands of ranges, then a bad one", rangeList(5000, 2, 1) + ",x-", 10000, Kind::Invalid, {}},
      {"thousands of ranges past the end", [] {
         // Every range starts at 20000, past the 10 000-byte size, so nothing overlaps and the
         // plan is Unsatisfiable however many ranges there are.
         std::string h = "bytes=20000-";
         for (int i = 0; i < 5000; ++i) h += ",20000-20001";
         return h;
       }(),
       10000, Kind::Unsatisfiable, {}},
      {"near the 64-bit end", "bytes=0-18446744073709551614,-18446744073709551615", 18446744073709551615ull,
       Kind::Whole, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last case the size is 18446744073709551615 and each of the two parts is that many
    // bytes long, so their sum does not fit in 64 bits. The expected Whole shows that the total is
    // treated as larger than the body rather than wrapping to a small number.
    auto plan = planRanges(c.header, c.size);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.parts, c.parts);
  }
}

TEST_F(FileServeTest, RangeCountIsCapped) {
  struct Case {
    const char* name;
    std::string range;
    int status;
    const char* contentRange;  // single part
    size_t parts;              // multipart
  };
  // The same cap applies through the server. 800 or 17 disjoint ranges get the whole file as a
  // 200, 16 ranges get a 16-part multipart answer, and 800 adjacent one-byte ranges merge into the
  // single part 0-799. rangeList(800, 12, 2) asks for only 1600 bytes, so the part count alone
  // sends it whole.
  const Case cases[] = {
      // As many ranges as one header line may carry.
      {"800 disjoint ranges", rangeList(800, 12, 2), 200, "", 0},
      {"17 disjoint ranges", rangeList(17, 100, 10), 200, "", 0},
      {"16 disjoint ranges", rangeList(16, 100, 10), 206, "", 16},
      {"800 ranges merging into one", rangeList(800, 1, 1), 206, "bytes 0-799/10000", 0},
      {"overlapping pair", "bytes=0-9,5-14", 206, "bytes 0-14/10000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps each header well under the head sizes the limits tests refuse, so every case tests the
    // range cap and not the head limit.
    ASSERT_LT(c.range.size(), 8000u);
    auto res = httpGet(url("/content/data.bin"), {{"Range", c.range}});
    ASSERT_EQ(res.status, c.status) << res.error;
    if (c.status == 200) {
      EXPECT_EQ(res.body, data_);
      continue;
    }
    if (c.parts == 0) {
      EXPECT_EQ(res.header("Content-Range"), c.contentRange);
      continue;
    }
    const std::string ctype = res.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
    auto parts = parseMultipart(res.body, ctype.substr(prefix.size()));
    ASSERT_EQ(parts.size(), c.parts);
    // Only the 16-range case reaches here, and its parts are ten bytes at every multiple of 100.
    for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].second, data_.substr(i * 100, 10)) << i;
  }
}

// Opens `path` on another thread, giving up after `limit`; unblocks a stuck open of
// a FIFO by opening its other end, so a failing test cannot hang.
tl::expected<std::shared_ptr<platform::File>, platform::File::Error> openWithin(const std::string& path,
                                                                               std::chrono::seconds limit,
                                                                               bool* timedOut) {
  // The open runs on its own thread because opening a FIFO for reading can block until a writer
  // appears. A future from std::async blocks in its destructor until its task ends, so returning
  // after the time limit would still hang. Opening the write end without blocking lets the stuck
  // open finish first.
  auto fut = std::async(std::launch::async, [path] { return platform::File::open(path); });
  *timedOut = fut.wait_for(limit) != std::future_status::ready;
  if (*timedOut) {
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    auto res = fut.get();
    // The writer is closed only after get() returns, so the write end existed while the blocked
    // read open completed.
    if (w >= 0) ::close(w);
    return res;
  }
  return fut.get();
}

TEST_F(FileServeTest, OnlyRegularFilesOpen) {
  // The FIFO and the socket get a .mkv name, so in the wire cases below they sit behind a media
  // file URL.
  const std::string fifo = (dir_ / "pipe.mkv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string sockPath = (dir_ / "sock.mkv").string();
  // Binding an AF_UNIX socket to a path creates a socket file there, one more entry that is not a
  // regular file.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Checked before strcpy, so the path and its terminating null fit in sun_path.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  struct Case {
    const char* name;
    std::string path;
    bool opens;
  };
  // Only the regular file opens. Folders, FIFOs, sockets, devices and missing paths all fail with
  // a nonzero code and a message, and none may block past the time limit.
  const Case cases[] = {
      {"regular file", (dir_ / "data.bin").string(), true},
      {"folder", (dir_ / "folder").string(), false},
      {"named pipe without a writer", fifo, false},
      {"socket", sockPath, false},
      {"character device", "/dev/null", false},
      {"missing", (dir_ / "nope").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool timedOut = false;
    auto f = openWithin(c.path, std::chrono::seconds(5), &timedOut);
    EXPECT_FALSE(timedOut) << "open blocked";
    ASSERT_EQ(static_cast<bool>(f), c.opens);
    if (f) {
      EXPECT_EQ((*f)->size(), kSize);
      EXPECT_FALSE((*f)->isDir());
      // The descriptor must carry close-on-exec, read back here with F_GETFD.
      int flags = ::fcntl((*f)->fd(), F_GETFD);
      EXPECT_TRUE(flags & FD_CLOEXEC);
    } else {
      EXPECT_NE(f.error().code, 0);
      EXPECT_FALSE(f.error().message.empty());
    }
  }
  ::close(sock);

  // Over the wire: a pipe or device behind a media or image URL is an error answer
  // at once, not a request that hangs a worker.
  struct WireCase {
    const char* name;
    std::string target;
    int status;
  };
  // /content/ answers 404 because the route itself turns a failed open into 404. The whole-file
  // entry receives the open failure and answers 500.
  const WireCase wire[] = {
      {"content from a pipe", "/content/pipe.mkv", 404},
      {"whole-file entry on a pipe", "/file/pipe.mkv", 500},
      {"whole-file entry on a socket", "/file/sock.mkv", 500},
  };
  for (const auto& c : wire) {
    SCOPED_TRACE(c.name);
    auto res = httpGet(url(c.target));
    EXPECT_EQ(res.status, c.status) << res.error;
  }
  // The pipe was never opened for reading, so a writer finds no reader.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(errno, ENXIO);
  if (w >= 0) ::close(w);
}

TEST_F(FileServeTest, ConditionalRequests) {
  // HTTP dates have one-second resolution. later is an hour ahead, and earlier is one second
  // before the file's time, the smallest step that counts as older.
  const std::string same = formatHttpDate(modtime_);
  const std::string later = formatHttpDate(modtime_ + 3600);
  const std::string earlier = formatHttpDate(modtime_ - 1);
  struct Case {
    const char* name;
    std::string method;
    HeaderList headers;
    int status;
  };
  // The file has no ETag, so any tag fails If-Match with 412 and makes If-Range send the whole
  // file, while "*" matches the existing file. If-None-Match beats If-Modified-Since, If-Match
  // beats If-Unmodified-Since, and unparsable dates are ignored. The RFC 850 date with year 49
  // gives 304 only if read as a year after the file's time. On POST, If-Modified-Since is skipped,
  // and a matching If-None-Match gives 412 instead of 304.
  const Case cases[] = {
      {"unconditional", "GET", {}, 200},
      {"modified-since equal", "GET", {{"If-Modified-Since", same}}, 304},
      {"modified-since later", "GET", {{"If-Modified-Since", later}}, 304},
      {"modified-since earlier", "GET", {{"If-Modified-Since", earlier}}, 200},
      {"modified-since unreadable", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"modified-since in RFC 850 form", "GET", {{"If-Modified-Since", "Friday, 31-Dec-49 23:59:59 GMT"}}, 304},
      {"modified-since in asctime form", "GET", {{"If-Modified-Since", "Fri Dec 31 23:59:59 2049"}}, 304},
      {"modified-since on HEAD", "HEAD", {{"If-Modified-Since", same}}, 304},
      {"modified-since ignored for POST", "POST", {{"If-Modified-Since", same}}, 200},
      {"none-match overrides modified-since", "GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", same}}, 200},
      {"none-match star", "GET", {{"If-None-Match", "*"}}, 304},
      {"none-match star on POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"unmodified-since earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"unmodified-since equal", "GET", {{"If-Unmodified-Since", same}}, 200},
      {"unmodified-since unreadable", "GET", {{"If-Unmodified-Since", "never"}}, 200},
      {"if-match star overrides unmodified-since", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, 200},
      {"if-match with a tag", "GET", {{"If-Match", "\"v1\""}}, 412},
      {"if-range equal date honours range", "GET", {{"Range", "bytes=0-9"}, {"If-Range", same}}, 206},
      {"if-range other date sends all", "GET", {{"Range", "bytes=0-9"}, {"If-Range", earlier}}, 200},
      {"if-range entity tag sends all", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"tag\""}}, 200},
      {"if-range unreadable sends all", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "soon"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpRequest(c.method, url("/content/data.bin"), "", c.headers);
    ASSERT_EQ(res.status, c.status) << res.error;
    EXPECT_FALSE(res.has("ETag"));
    // A 304 carries Last-Modified but no body, type or length.
    if (c.status == 304) {
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(res.has("Content-Type"));
      EXPECT_FALSE(res.has("Content-Length"));
      EXPECT_EQ(res.header("Last-Modified"), same);
    } else if (c.status == 200 && c.method != "HEAD") {
      EXPECT_EQ(res.header("Last-Modified"), same);
      EXPECT_EQ(res.body.size(), kSize);
    } else if (c.status == 206) {
      EXPECT_EQ(res.body, data_.substr(0, 10));
    } else if (c.status == 412) {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST_F(FileServeTest, HeadSendsHeadersOnly) {
  auto whole = httpRequest("HEAD", url("/content/data.bin"));
  ASSERT_EQ(whole.status, 200) << whole.error;
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(whole.body, "");

  // Over one raw connection: a HEAD answer followed directly by the next answer
  // proves no body bytes were sent after the header.
  testing::RawConnection conn(server_.port());
  // The Range makes the head announce 100 bytes. If any body bytes followed the HEAD answer, they
  // would appear in front of the next answer read from this connection.
  conn.send("HEAD /content/data.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\n\r\n");
  auto head = conn.readResponse(std::chrono::seconds(10), /*headOnly=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(testing::rawStatus(*head), 206);
  EXPECT_NE(head->find("Content-Length: 100\r\n"), std::string::npos) << *head;
  conn.send("GET /content/movie.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = conn.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(testing::rawStatus(*next), 200);
  EXPECT_TRUE(next->ends_with("\r\n\r\nnot really a movie")) << *next;
}

TEST_F(FileServeTest, ContentTypes) {
  struct Case {
    const char* name;
    const char* target;
    const char* type;
  };
  // The type comes from the extension, matched without regard to case, unless the response already
  // has one. Files with an unknown extension are sniffed from their first bytes, and an empty file
  // counts as UTF-8 text.
  const Case cases[] = {
      {"by extension", "/content/movie.mp4", "video/mp4"},
      {"extension in capitals", "/content/CLIP.MKV", "video/x-matroska"},
      {"caller's type kept", "/typed/movie.mp4", "video/x-custom"},
      {"sniffed text", "/content/notes.unknownext", "text/plain; charset=utf-8"},
      {"sniffed image", "/content/image.unknownext", "image/png"},
      {"sniffed binary", "/content/binary.unknownext", "application/octet-stream"},
      {"empty file", "/content/empty.bin", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpGet(url(c.target));
    ASSERT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.header("Content-Type"), c.type);
  }
  auto empty = httpGet(url("/content/empty.bin"));
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(FileServeTest, BlobHasNoDatesButRanges) {
  // The blob has no modification time, so the If-Modified-Since date is not compared and cannot
  // turn the range request into a 304.
  auto res = httpGet(url("/blob"), {{"Range", "bytes=2990-"}, {"If-Modified-Since", formatHttpDate(4102444799)}});
  ASSERT_EQ(res.status, 206) << res.error;
  EXPECT_EQ(res.body, kBlob.substr(2990));
  EXPECT_EQ(res.header("Content-Range"), "bytes 2990-2999/3000");
  EXPECT_FALSE(res.has("Last-Modified"));
}

TEST_F(FileServeTest, WholeFileEntryErrors) {
  fs::permissions(dir_ / "folder", fs::perms::owner_all);
  struct Case {
    const char* name;
    const char* target;
    int status;
    const char* body;
  };
  // "missing parent" puts a name below a regular file, so the path cannot resolve; this counts as
  // not found rather than as a server error. A folder exists but is not a file, which gives 500.
  const Case cases[] = {
      {"missing", "/file/nope.jpg", 404, "404 page not found\n"},
      {"missing parent", "/file/data.bin/x", 404, "404 page not found\n"},
      {"folder", "/file/folder", 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpGet(url(c.target));
    ASSERT_EQ(res.status, c.status) << res.error;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    // Error answers carry nosniff and drop the week-long Cache-Control the route set, so they are
    // not cached as the file.
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.has("Cache-Control"));
    EXPECT_FALSE(res.has("Last-Modified"));
  }
  auto found = httpGet(url("/file/data.bin"));
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.header("Cache-Control"), "public, max-age=604800");
  EXPECT_EQ(found.header("Last-Modified"), formatHttpDate(modtime_));
  EXPECT_EQ(found.body, data_);
}

TEST_F(FileServeTest, WholeFileEntryAccessDenied) {
  write("secret.bin", "secret");
  // With no permissions at all, the open fails for an ordinary user, and serveFile must answer
  // that with 403.
  fs::permissions(dir_ / "secret.bin", fs::perms::none);
  // File permissions do not stop root, so the check over the wire only works for other users.
  if (::geteuid() != 0) {
    auto res = httpGet(url("/file/secret.bin"));
    ASSERT_EQ(res.status, 403) << res.error;
    EXPECT_EQ(res.body, "403 Forbidden\n");
    EXPECT_FALSE(res.has("Cache-Control"));
    return;
  }
  // Root reads every file, so the refusal is checked in a child that runs as an
  // ordinary user and calls the entry directly.
  const std::string path = (dir_ / "secret.bin").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped first, because after setuid an unprivileged process can no longer
    // change its group. Exit code 2 reports a failed drop, not a wrong answer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Request r;
    r.method = "GET";
    r.path = "/file/secret.bin";
    Response w;
    serveFile(w, r, path);
    // serveFile is called directly on a Request and Response built in the child, so no server or
    // socket is needed. _exit ends the child without running the test framework's exit handlers.
    bool good = w.status == 403 && w.body == "403 Forbidden\n" && !w.headers.has("Cache-Control");
    ::_exit(good ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "2: could not drop privileges; 1: wrong answer";
}

// Finds an embedded file by name and throws when it is absent, so a missing file fails the test
// with its name instead of comparing against nothing.
const EmbeddedFile& embedded(std::string_view name) {
  for (const auto& f : embeddedFiles())
    if (f.name == name) return f;
  throw std::runtime_error("not embedded: " + std::string(name));
}

TEST_F(FileServeTest, EmbeddedAdminFiles) {
  struct Case {
    const char* name;
    const char* target;
    HeaderList headers;
    int status;
    const char* type;      // nullptr: not checked
    const char* file;      // embedded file the body must equal (nullptr: not checked)
    const char* location;  // nullptr: none
  };
  // Every admin answer carries Cache-Control: no-cache and no Last-Modified, including the 301,
  // the 404s, and the range and 416 below; so If-Modified-Since never yields 304. A request for
  // index.html itself is redirected to the folder URL with its query kept.
  const Case cases[] = {
      {"bare prefix is index.html", "/web/", {}, 200, "text/html; charset=utf-8", "index.html", nullptr},
      {"stylesheet", "/web/app.css", {}, 200, "text/css; charset=utf-8", "app.css", nullptr},
      {"script", "/web/app.js", {}, 200, "text/javascript; charset=utf-8", "app.js", nullptr},
      {"never 304", "/web/app.js", {{"If-Modified-Since", formatHttpDate(4102444799)}}, 200, nullptr, "app.js", nullptr},
      {"index.html redirects", "/web/index.html", {}, 301, nullptr, nullptr, "/web/"},
      {"index.html redirect keeps query", "/web/index.html?a=1", {}, 301, nullptr, nullptr, "/web/?a=1"},
      {"missing", "/web/nope.js", {}, 404, "text/plain; charset=utf-8", nullptr, nullptr},
      {"missing below a folder", "/web/x/y/", {}, 404, "text/plain; charset=utf-8", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpGet(url(c.target), c.headers);
    ASSERT_EQ(res.status, c.status) << res.error;
    EXPECT_EQ(res.header("Cache-Control"), "no-cache");
    EXPECT_FALSE(res.has("Last-Modified"));
    if (c.type) {
      EXPECT_EQ(res.header("Content-Type"), c.type);
    }
    if (c.file) {
      EXPECT_EQ(res.body, embedded(c.file).data);
    }
    if (c.location) {
      EXPECT_EQ(res.header("Location"), c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }

  auto js = embedded("app.js").data;
  // The file must be longer than ten bytes for bytes=0-9 to be a real slice rather than the whole
  // file.
  ASSERT_GT(js.size(), 10u);
  auto part = httpGet(url("/web/app.js"), {{"Range", "bytes=0-9"}});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.body, js.substr(0, 10));
  EXPECT_EQ(part.header("Cache-Control"), "no-cache");
  // An offset far past any embedded file gives 416, still with no-cache.
  auto outside = httpGet(url("/web/app.js"), {{"Range", "bytes=99999999-"}});
  ASSERT_EQ(outside.status, 416);
  EXPECT_EQ(outside.header("Cache-Control"), "no-cache");
}

}  // namespace
}  // namespace mirvado::http
