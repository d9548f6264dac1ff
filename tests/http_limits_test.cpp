// The server under hostile input, over real sockets: oversized heads, ambiguous body
// framing (request smuggling), clients that stall while sending or receiving, more
// connections than the cap, and faults on the I/O threads. After each the server
// must still answer.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "http/fileserve.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace mirvado::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::httpGet;
using testing::RawConnection;
using testing::eventually;
using testing::rawBody;
using testing::rawStatus;
using testing::TestServer;



// Counts occurrences of needle. The search resumes one byte after each match, so overlapping
// matches count too. The tests count "HTTP/1.1 " to prove that exactly one answer went out on a
// connection.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Answers every request with its path and body size, records the paths it saw, and
// serves the built-in admin files below /web/ as the real server does.
class Recorder {
 public:
  // The handler runs on server threads while the test thread calls saw(), so the path set is
  // guarded by mu_. A path is recorded before any answer is built, so saw() reports every request
  // that reached the handler. The reply is the path, the body size and up to 32 body bytes, for
  // example "/sound 10 0123456789".
  Handler handler() {
    return [this](Response& w, const Request& r) {
      {
        std::lock_guard lock(mu_);
        paths_.insert(r.path);
      }
      if (r.path.starts_with("/web/")) return serveEmbedded(w, r, std::string_view(r.path).substr(5));
      w.headers.set("Content-Type", "text/plain; charset=utf-8");
      w.body = r.path + " " + std::to_string(r.body.size()) + " " + r.body.substr(0, 32);
    };
  }
  bool saw(const std::string& path) {
    std::lock_guard lock(mu_);
    return paths_.count(path) > 0;
  }

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

// A fresh connection gets an answer.
void expectServing(const TestServer& srv) {
  auto res = httpGet(srv.url("/still-there"));
  EXPECT_EQ(res.status, 200) << res.error;
}

TEST(HttpLimits, OversizedHeadsAre431AndTheServerGoesOn) {
  const std::string get = "GET /web/app.js HTTP/1.1\r\nHost: x\r\n";
  // Appends "n-n," pairs, where each n is the string's length so far, until the list passes 80 000
  // bytes. The request names /web/app.js, so these ranges would be served if the head were
  // accepted.
  std::string ranges = "bytes=";
  while (ranges.size() < 80000) ranges += std::to_string(ranges.size()) + "-" + std::to_string(ranges.size()) + ",";
  std::string tiny;
  // 100 000 three-byte fields make 500 000 bytes of head with every line tiny, so only a limit on
  // the total size catches it.
  for (int i = 0; i < 100000; ++i) tiny += "a:b\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Each head is too large in a different way: one long field value, many short fields, a long
  // Range, 20 fields of 7 000 bytes that each pass a per-line check but total 140 KB, and a long
  // request target. The long target gets 414 rather than 431.
  const Case cases[] = {
      {"70 000-byte field value", get + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"1 MB field value", get + "X-Big: " + std::string(1000000, 'a') + "\r\n\r\n", 431},
      {"100 000 tiny fields", get + tiny + "\r\n", 431},
      {"80 KB Range on a built-in file", get + "Range: " + ranges + "\r\n\r\n", 431},
      {"fields under the line limit, 140 KB in all", get + [] {
         std::string f;
         for (int i = 0; i < 20; ++i) f += "X-" + std::to_string(i) + ": " + std::string(7000, 'v') + "\r\n";
         return f;
       }() + "\r\n",
       431},
      {"100 KB request target", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
  };
  Recorder rec;
  TestServer srv(rec.handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(srv.port());
    conn.trySend(c.request);  // the server may answer before taking it all
    // After its single error answer the server must close the connection; readUntilClosed gives
    // nothing if the connection is still open after 20 seconds.
    auto all = conn.readUntilClosed(20s);
    ASSERT_TRUE(all) << "connection left open";
    EXPECT_EQ(rawStatus(*all), c.status) << all->substr(0, 200);
    EXPECT_EQ(count(*all, "HTTP/1.1 "), 1u);
    expectServing(srv);
  }
  // None of the refused heads reached the handler, even though each one named an existing file.
  EXPECT_FALSE(rec.saw("/web/app.js"));

  // Heads close to the limits are served.
  std::string big = get;
  // Seven 8 000-byte fields, about 56 KB, stay under the limits the refused cases crossed, and the
  // Range in the same head is honoured.
  for (int i = 0; i < 7; ++i) big += "X-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
  RawConnection conn(srv.port());
  conn.send(big + "Range: bytes=0-9\r\n\r\n");
  auto res = conn.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(rawStatus(*res), 206) << res->substr(0, 200);
}

TEST(HttpLimits, AmbiguousBodyFramingIsRefusedAndTheBodyNeverServed) {
  // Every body holds a complete second request; answering it would let a client
  // slip requests past whatever reads the framing differently.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Wraps the smuggled request as one chunk, hex size line first, followed by the closing zero
  // chunk. A server that accepted chunked framing here would read it as the body.
  const std::string asChunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  const std::string len = std::to_string(smuggled.size());
  struct Case {
    const char* name;
    std::string head;  // fields; the body follows the blank line
    std::string body;
    int status;
  };
  // Any framing with two possible readings gets 400: an unknown coding, chunked not last or
  // repeated, chunked together with Content-Length, two different lengths, a signed or empty
  // length, or a Transfer-Encoding hidden in a folded continuation line. Only gzip under chunked,
  // a valid layout with an unsupported coding, gets 501.
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", smuggled, 400},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", smuggled, 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", asChunk, 400},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", asChunk, 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n", asChunk, 400},
      {"a length and chunked", "Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n", asChunk, 400},
      {"two lengths", "Content-Length: 0\r\nContent-Length: " + len + "\r\n", smuggled, 400},
      {"listed lengths", "Content-Length: " + len + ", 0\r\n", smuggled, 400},
      {"signed length", "Content-Length: +" + len + "\r\n", smuggled, 400},
      {"empty length", "Content-Length:\r\n", smuggled, 400},
      {"gzip under chunked", "Transfer-Encoding: gzip, chunked\r\n", asChunk, 501},
      {"folded transfer encoding", "X-A: 1\r\n Transfer-Encoding: chunked\r\n", asChunk, 400},
  };
  Recorder rec;
  TestServer srv(rec.handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(srv.port());
    conn.trySend("POST /first HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
    auto all = conn.readUntilClosed(20s);
    ASSERT_TRUE(all) << "connection left open";
    EXPECT_EQ(rawStatus(*all), c.status) << *all;
    EXPECT_EQ(count(*all, "HTTP/1.1 "), 1u) << *all;
  }
  // The same on HTTP/1.0, where chunked does not exist.
  {
    RawConnection conn(srv.port());
    conn.trySend("POST /first HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + asChunk);
    auto all = conn.readUntilClosed(20s);
    ASSERT_TRUE(all);
    EXPECT_EQ(rawStatus(*all), 400) << *all;
  }
  // Neither the outer request nor the request inside its body reached the handler in any case.
  EXPECT_FALSE(rec.saw("/first"));
  EXPECT_FALSE(rec.saw("/smuggled"));

  // Sound framings still carry their bodies, and the next request after them.
  const std::string payload = "0123456789";
  // A Content-Length listed twice with the same value is accepted. The chunked body uses a
  // capitalised coding name, an extension and a trailer, and its 4-byte and 6-byte chunks join
  // into the same ten bytes.
  const Case sound[] = {
      {"length", "Content-Length: 10\r\n", payload, 200},
      {"same length twice", "Content-Length: 10, 10\r\n", payload, 200},
      {"chunked in capitals", "Transfer-Encoding: Chunked\r\n", "4\r\n0123\r\n6;ext=1\r\n456789\r\n0\r\nX-Trailer: t\r\n\r\n",
       200},
  };
  for (const auto& c : sound) {
    SCOPED_TRACE(c.name);
    RawConnection conn(srv.port());
    // The GET sent right after the body shows where the server thinks the body ended: its answer
    // must be for /next, with an empty body.
    conn.send("POST /sound HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = conn.readResponse();
    auto next = conn.readResponse();
    ASSERT_TRUE(first && next);
    EXPECT_EQ(rawBody(*first), "/sound 10 0123456789");
    EXPECT_EQ(rawBody(*next), "/next 0 ");
  }
}

TEST(HttpLimits, StalledRequestBodiesAreCutOff) {
  ServerOptions opts;
  opts.bodyTimeout = 1s;
  Recorder rec;
  TestServer srv(rec.handler(), opts);
  struct Case {
    const char* name;
    std::string sent;
  };
  // Each client stops partway through its body for longer than bodyTimeout. The connection must
  // close with no answer, and the handler must never run.
  const Case cases[] = {
      {"length, body stops", "POST /stall HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"length, no body at all", "POST /stall HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
      {"chunked, inside a chunk", "POST /stall HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123"},
      {"chunked, before the last chunk", "POST /stall HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(srv.port());
    conn.send(c.sent);
    auto all = conn.readUntilClosed(20s);
    ASSERT_TRUE(all) << "a stalled body kept the connection";
    EXPECT_EQ(*all, "");
  }
  EXPECT_FALSE(rec.saw("/stall"));

  // The limit is on silence, not on the whole body: a slow but steady sender that
  // takes longer than the limit in all is served.
  opts.bodyTimeout = 3s;
  TestServer patient(rec.handler(), opts);
  RawConnection slow(patient.port());
  slow.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  for (char c : std::string("abcde")) {
    std::this_thread::sleep_for(1s);
    slow.send(std::string(1, c));
  }
  auto res = slow.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(rawBody(*res), "/slow 5 abcde");
}

TEST(HttpLimits, ManyChunksAndLongChunkLines) {
  ServerOptions opts;
  // One megabyte of body is allowed, about ten times the 100 000 bytes the chunks carry.
  opts.maxBody = 1 << 20;
  Recorder rec;
  TestServer srv(rec.handler(), opts);
  // 100 000 one-byte chunks arrive as one body.
  std::string chunks;
  for (int i = 0; i < 100000; ++i) chunks += "1\r\nx\r\n";
  RawConnection conn(srv.port());
  conn.send("POST /many HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n");
  auto res = conn.readResponse(30s);
  ASSERT_TRUE(res);
  // The reply shows a size of 100 000 and the first 32 body bytes, all 'x'.
  EXPECT_EQ(rawBody(*res), "/many 100000 " + std::string(32, 'x'));

  // A chunk line or a trailer that never ends is refused, not buffered without end.
  struct Case {
    const char* name;
    std::string body;
  };
  // A chunk extension or trailer field of 70 KB or 1 MB gets a 400 and a closed connection; new
  // connections are still served afterwards.
  const Case cases[] = {
      {"1 MB chunk extension", "1;" + std::string(1000000, 'e') + "\r\nx\r\n0\r\n\r\n"},
      {"1 MB trailer field", "1\r\nx\r\n0\r\nX-T: " + std::string(1000000, 't') + "\r\n\r\n"},
      {"70 000-byte trailer field", "1\r\nx\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection bad(srv.port());
    bad.trySend("POST /bad HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    auto all = bad.readUntilClosed(20s);
    ASSERT_TRUE(all) << "connection left open";
    EXPECT_EQ(rawStatus(*all), 400) << all->substr(0, 200);
    expectServing(srv);
  }
  EXPECT_FALSE(rec.saw("/bad"));
}

class WriteTimeoutTest : public ::testing::TestWithParam<bool> {
 protected:
  // 64 MiB is far more than socket buffers hold, so a client that reads nothing leaves the server
  // stuck writing.
  static constexpr uint64_t kSize = 64ull << 20;
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("mirvado-writelimit-" + std::to_string(::getpid()) + ".bin");
    {
      std::ofstream f(path_, std::ios::binary);
    }
    // resize_file extends the empty file to 64 MiB without writing its data. "END" in the last
    // three bytes shows whether the tail of the file arrived.
    fs::resize_file(path_, kSize);
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(kSize - 3));
    f << "END";
  }
  void TearDown() override { fs::remove(path_); }

  fs::path path_;
};

TEST_P(WriteTimeoutTest, ClientThatStopsReadingIsCutOff) {
  ServerOptions opts;
  // The parameter switches the server between its sendfile path and its other send path, which the
  // test names call "chunked".
  opts.sendfile = GetParam();
  opts.writeTimeout = 1s;
  TestServer srv(
      [this](Response& w, const Request& r) {
        auto f = platform::File::open(path_.string());
        serveContent(w, r, "large.bin", (*f)->mtime(), *f);
      },
      opts);
  RawConnection conn(srv.port());
  conn.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing for five seconds, well past the one-second writeTimeout.
  std::this_thread::sleep_for(5s);  // reads nothing, far longer than the limit
  auto all = conn.readUntilClosed(30s);
  ASSERT_TRUE(all) << "the stalled answer kept the connection";
  EXPECT_EQ(rawStatus(*all), 200);
  // The server must close the connection while most of the file is still unsent.
  EXPECT_LT(all->size(), kSize) << "the whole file went out";
  expectServing(srv);
}

TEST_P(WriteTimeoutTest, PausesShorterThanTheLimitAreSurvived) {
  ServerOptions opts;
  opts.sendfile = GetParam();
  opts.writeTimeout = 3s;
  TestServer srv(
      [this](Response& w, const Request& r) {
        auto f = platform::File::open(path_.string());
        serveContent(w, r, "large.bin", (*f)->mtime(), *f);
      },
      opts);
  RawConnection conn(srv.port());
  conn.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  // Four pauses of one second: longer than the limit together, each shorter.
  std::string got;
  for (int i = 0; i < 4; ++i) {
    got += conn.readAtMost(1 << 20, 10s);
    std::this_thread::sleep_for(1s);
  }
  const size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // The full answer is the head, the blank line and all 64 MiB. Reading continues until that many
  // bytes have arrived or a minute has passed.
  const size_t want = headEnd + 4 + kSize;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) got += conn.readAtMost(want - got.size(), 5s);
  ASSERT_EQ(got.size(), want);
  EXPECT_TRUE(got.ends_with("END"));
  // Still the same keep-alive connection.
  conn.send("GET /large HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n");
  auto next = conn.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(rawStatus(*next), 206);
}

INSTANTIATE_TEST_SUITE_P(Sendfile, WriteTimeoutTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "sendfile" : "chunked"; });

TEST(HttpLimits, ConnectionsPastTheCapAreClosedAtOnce) {
  ServerOptions opts;
  opts.maxConnections = 3;
  Recorder rec;
  TestServer srv(rec.handler(), opts);
  ASSERT_EQ(srv.server().maxConnections(), 3u);

  std::vector<std::unique_ptr<RawConnection>> held;
  // Each held connection gets an answer before the next one opens, so all three are accepted and
  // count against the cap.
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(srv.port()));
    held.back()->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held.back()->readResponse()) << i;
  }
  // Far past the cap: every extra connection is closed without an answer.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    RawConnection extra(srv.port());
    extra.trySend("GET /extra HTTP/1.1\r\nHost: x\r\n\r\n");
    auto all = extra.readUntilClosed(10s);
    ASSERT_TRUE(all) << "an extra connection was kept";
    EXPECT_EQ(*all, "");
  }
  EXPECT_FALSE(rec.saw("/extra"));
  // The connections within the cap are still served.
  for (auto& c : held) {
    c->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c->readResponse());
  }
  // Once some close, new connections are served again.
  held[0]->close();
  held[1]->close();
  EXPECT_TRUE(eventually([&] {
    RawConnection fresh(srv.port());
    fresh.trySend("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = fresh.readResponse(2s);
    return res && rawStatus(*res) == 200;
  }));
}

TEST(HttpLimits, DefaultCapComesFromTheRaisedDescriptorLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The soft limit is lowered to 512 only when the hard limit is higher, so that raising it to the
  // hard limit in the Server constructor can be seen. With a hard limit of 512 or less, nothing
  // changes.
  if (lim.rlim_max > 512) {
    rlimit lower = lim;
    lower.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  }
  Server s([](Response&, const Request&) {});
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max) << "the soft limit was not raised";
  // The cap is derived from the soft limit after it was raised, not from the value before.
  EXPECT_EQ(s.maxConnections(), defaultConnectionCap(after.rlim_cur));
}

TEST(HttpLimits, DerivedCapLeavesAReserveAndAllowsThousands) {
  // For a limit of 1 the bounds force a cap of exactly 1. For 1024 the cap must fall between 512
  // and 960, keeping 64 descriptors in reserve. From 4096 up, the cap must allow at least 2400
  // connections.
  for (uint64_t limit : {1ull, 16ull, 100ull, 1024ull, 4096ull, 20000ull, 524288ull, 1ull << 30}) {
    SCOPED_TRACE(limit);
    const size_t cap = defaultConnectionCap(limit);
    EXPECT_GE(cap, 1u);
    if (limit >= 128) {
      EXPECT_LE(cap + 64, limit) << "reserve under 64";
      EXPECT_GE(cap, limit / 2) << "most descriptors left unused";
    } else {
      EXPECT_LE(cap, std::max<uint64_t>(limit / 2, 1)) << "no descriptors left for files";
    }
    if (limit >= 4096) {
      EXPECT_GE(cap, 2400u) << "too few for 2 000 idle connections plus 400 others";
    }
  }
}

TEST(HttpLimits, FaultOnAnIoThreadIsLoggedAndServingGoesOn) {
  // Log output goes to a file, so the test can count what the faults wrote.
  const fs::path logPath = fs::temp_directory_path() / ("mirvado-iolog-" + std::to_string(::getpid()) + ".log");
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  log::setFd(fd);
  {
    ServerOptions opts;
    opts.ioThreads = 1;  // the one I/O thread must survive
    Recorder rec;
    TestServer srv(rec.handler(), opts);
    // Three std::runtime_error faults whose message contains a line break, then one throw of a
    // plain int, which has no message.
    for (int i = 0; i < 3; ++i) srv.server().runOnIoThread([] { throw std::runtime_error("injected\nfault"); });
    srv.server().runOnIoThread([] { throw 7; });
    for (int i = 0; i < 5; ++i) expectServing(srv);
  }
  // The inner scope has already destroyed the server, so nothing more is logged. The log
  // descriptor is unset before it is closed, so no later log call writes to a closed descriptor.
  log::setFd(-1);
  ::close(fd);
  std::ifstream in(logPath);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(logPath);
  // Each fault is logged with its line break escaped as backslash-n, once per fault, and the int
  // throw is logged as "unknown failure"; so each fault stays on one log line.
  EXPECT_EQ(count(log, "injected\\nfault"), 3u) << log;
  EXPECT_EQ(count(log, "unknown failure"), 1u) << log;
  EXPECT_EQ(log.find("injected\nfault"), std::string::npos) << "a raw line break reached the log";
}

}  // namespace
}  // namespace mirvado::http
