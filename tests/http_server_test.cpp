// The HTTP server over real sockets: request fields, keep-alive, time limits,
// malformed input, request bodies, streaming large files, handler faults, response
// delays and graceful shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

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
using testing::httpRequest;
using testing::RawConnection;
using testing::rawExchange;
using testing::eventually;
using testing::rawBody;
using testing::rawStatus;
using testing::TestServer;



// Echoes what the handler saw, one "name=value" line per field.
void echo(Response& w, const Request& r) {
  // Each field goes out as one name=value line so that field() below can read it back. The body is
  // reported as its size, a colon and at most its first 16 bytes, which keeps large bodies short
  // in the answer.
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "method=" + r.method + "\ntarget=" + r.target + "\npath=" + r.path + "\nrawPath=" + r.rawPath +
           "\nrawQuery=" + r.rawQuery + "\nq=" + r.query("q") + "\nremote=" + r.remoteAddr +
           "\nx-a=" + std::string(r.headers.get("x-a")) + "\nbody=" + std::to_string(r.body.size()) + ":" +
           r.body.substr(0, 16) + "\ntls=" + (r.tls ? "1" : "0") + "\n";
}

// A newline is put in front so that the first line matches the same "\nname=" pattern as the
// others. The "=" keeps a name such as "path" from matching "rawPath". An absent name gives
// "<absent>" rather than "", so an empty value can be told apart from a missing one.
std::string field(const std::string& echoed, const std::string& name) {
  const std::string lines = "\n" + echoed;
  size_t p = lines.find("\n" + name + "=");
  if (p == std::string::npos) return "<absent>";
  // Skips the newline, the name and the "=": for "q", p moves on by 3. On the last line, find
  // returns npos and substr takes the rest.
  p += name.size() + 2;
  return lines.substr(p, lines.find('\n', p) - p);
}

TEST(HttpServer, RequestFields) {
  TestServer srv(echo);
  // Path and query escapes are decoded differently. In the path, %20 and %2F give "/a b/c/d" while
  // rawPath keeps them. In the query, "+" becomes a space and %21 becomes "!", so q is "x y!". The
  // header is sent as X-A and read by echo as "x-a", so the name lookup must not depend on case.
  auto res = httpRequest("PUT", srv.url("/a%20b/c%2Fd?q=x+y%21&z=%26"), "payload", {{"X-A", "header value"}});
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(field(res.body, "method"), "PUT");
  EXPECT_EQ(field(res.body, "target"), "/a%20b/c%2Fd?q=x+y%21&z=%26");
  EXPECT_EQ(field(res.body, "path"), "/a b/c/d");
  EXPECT_EQ(field(res.body, "rawPath"), "/a%20b/c%2Fd");
  EXPECT_EQ(field(res.body, "rawQuery"), "q=x+y%21&z=%26");
  EXPECT_EQ(field(res.body, "q"), "x y!");
  EXPECT_EQ(field(res.body, "x-a"), "header value");
  // 7 bytes, fewer than the 16-byte preview, so the whole body shows.
  EXPECT_EQ(field(res.body, "body"), "7:payload");
  EXPECT_EQ(field(res.body, "tls"), "0");
  EXPECT_TRUE(field(res.body, "remote").starts_with("127.0.0.1:")) << field(res.body, "remote");
  // echo sets no Date header, so the server adds it on its own.
  EXPECT_TRUE(res.has("Date"));
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv(echo);
  RawConnection conn(srv.port());
  conn.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = conn.readResponse();
  ASSERT_TRUE(first);
  // Two more, pipelined in one write.
  conn.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\nGET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  auto second = conn.readResponse();
  auto third = conn.readResponse();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(field(rawBody(*first), "path"), "/one");
  EXPECT_EQ(field(rawBody(*second), "path"), "/two");
  EXPECT_EQ(field(rawBody(*third), "path"), "/three");
  // The remote field includes the client port. An equal value shows that the third answer came
  // over the same socket as the first.
  EXPECT_EQ(field(rawBody(*first), "remote"), field(rawBody(*third), "remote")) << "same connection";
  EXPECT_EQ(first->find("Connection: close"), std::string::npos);
}

TEST(HttpServer, ConnectionEndings) {
  struct Case {
    const char* name;
    const char* request;
    bool closes;
    const char* connectionHeader;  // expected in the answer, "" for none
  };
  const Case cases[] = {
      {"HTTP/1.1 stays open", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"Connection: close honoured", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", true, ""},
      {"HTTP/1.0 keep-alive stays open", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
  };
  TestServer srv(echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(srv.port());
    conn.send(c.request);
    auto res = conn.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(rawStatus(*res), 200);
    // Entries with an empty connectionHeader make no claim about the Connection header.
    if (*c.connectionHeader) {
      EXPECT_NE(res->find(std::string("Connection: ") + c.connectionHeader + "\r\n"), std::string::npos) << *res;
    }
    // A closing case must see the server end the stream. An open case proves it stayed open by
    // getting a second answer to the same request.
    if (c.closes) {
      EXPECT_TRUE(conn.readUntilClosed()) << "connection left open";
    } else {
      conn.send(c.request);
      EXPECT_TRUE(conn.readResponse()) << "no second answer";
    }
  }
}

TEST(HttpServer, MalformedRequestsGetAnErrorAndAClose) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  // The oversized header is one line of 1,100,000 bytes, expected to exceed the header limit and
  // give 431. The 413 case declares 100000000 bytes but sends none, so the refusal comes from the
  // declared length alone.
  const Case cases[] = {
      {"bad escape in target", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request\n"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "400 Bad Request\n"},
      {"unknown version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400, "400 Bad Request\n"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400, "400 Bad Request\n"},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large\n"},
      {"body over the hard cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 413,
       "413 Request Entity Too Large\n"},
  };
  TestServer srv(echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(srv.port());
    conn.send(c.request);
    // Every malformed case must end with the server closing after its error answer. A null result
    // means the connection stayed open.
    auto all = conn.readUntilClosed();
    ASSERT_TRUE(all) << "connection left open";
    EXPECT_EQ(rawStatus(*all), c.status) << all->substr(0, 200);
    EXPECT_EQ(rawBody(*all), c.body);
  }
  // The server is still fine.
  EXPECT_EQ(httpGet(srv.url("/after")).status, 200);
}

TEST(HttpServer, HeaderTimeLimitClosesSilentConnections) {
  ServerOptions opts;
  opts.headerTimeout = 1s;
  TestServer srv(echo, opts);
  struct Case {
    const char* name;
    std::string send;
    const char* answered;  // a complete request sent first, "" for none
  };
  // The third case shows the same time limit applies while a kept-alive connection waits for its
  // next request.
  const Case cases[] = {
      {"sends nothing", "", ""},
      {"stops inside the header", "GET / HTTP/1.1\r\nHost", ""},
      {"idle after a request", "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(srv.port());
    if (*c.answered) {
      conn.send(c.answered);
      ASSERT_TRUE(conn.readResponse());
    }
    if (!c.send.empty()) conn.send(c.send);
    // The 20 s wait is far above the 1 s limit, so only a connection that is never closed fails
    // here. An empty rest means the close comes with no error answer, even for the half-sent
    // header.
    auto rest = conn.readUntilClosed(20s);
    ASSERT_TRUE(rest) << "not closed";
    EXPECT_EQ(*rest, "");
  }
}

TEST(HttpServer, RequestBodies) {
  ServerOptions opts;
  opts.maxBody = 1000;
  TestServer srv(echo, opts);
  const std::string big(5000, 'b');
  // The "FIRST" prefix marks the start of the body, so the truncated body can be shown to be the
  // first 1000 bytes rather than some other slice.
  std::string bigMarked = "FIRST" + big;

  auto small = httpRequest("POST", srv.url("/"), std::string(500, 's'));
  ASSERT_EQ(small.status, 200);
  EXPECT_EQ(field(small.body, "body"), "500:" + std::string(16, 's'));

  // Over the limit: the handler gets the first maxBody bytes, and the connection
  // still serves the next request.
  RawConnection conn(srv.port());
  conn.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bigMarked.size()) + "\r\n\r\n" +
            bigMarked);
  auto first = conn.readResponse();
  ASSERT_TRUE(first);
  // 5005 bytes are sent and the handler sees 1000. Its 16-byte preview is "FIRST" followed by 11
  // 'b's.
  EXPECT_EQ(field(rawBody(*first), "body"), "1000:FIRST" + std::string(11, 'b'));
  // The chunk sizes 5 and 6 join to "hello world", 11 bytes. This request is parsed correctly
  // right after the over-limit one, which shows the 4005 extra bytes were read past and not taken
  // as the next request.
  conn.send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto chunked = conn.readResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(field(rawBody(*chunked), "path"), "/chunked");
  EXPECT_EQ(field(rawBody(*chunked), "body"), "11:hello world");

  // A client that waits for "100 Continue" before sending its body.
  conn.send("POST /expect HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 answer is read as a response of its own before the body goes out. This client
  // sends "data" only after seeing it.
  auto cont = conn.readResponse();
  ASSERT_TRUE(cont);
  EXPECT_EQ(rawStatus(*cont), 100);
  conn.send("data");
  auto answer = conn.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(field(rawBody(*answer), "body"), "4:data");
}

TEST(HttpServer, HeaderValuesCannotInjectLines) {
  TestServer srv([](Response& w, const Request&) {
    w.headers.set("X-Test", "a\r\nInjected: yes");
    w.headers.set("Bad Name", "dropped");
    w.body = "ok";
  });
  auto raw = rawExchange(srv.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // CR and LF in the value each come out as one space, so "a\r\nInjected: yes" stays on one line
  // as "a  Injected: yes", with two spaces.
  EXPECT_NE(raw.find("X-Test: a  Injected: yes\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\r\nInjected"), std::string::npos) << raw;
  // A header whose name contains a space is left out completely.
  EXPECT_EQ(raw.find("Bad Name"), std::string::npos) << raw;
}

TEST(HttpServer, InconsistentBodyBecomes500) {
  TestServer srv([](Response& w, const Request& r) {
    if (r.path == "/unknown-status") {
      // The unusual status 599 passes through unchanged with its body. Only the inconsistent body
      // below is expected to turn into a 500.
      w.status = 599;
      w.body = "odd";
      return;
    }
    // A Blob segment claiming 100 bytes from offset 0 of a 5-byte blob cannot be sent as declared.
    // The server answers with its plain 500 instead.
    Segment s;
    s.kind = Segment::Kind::Blob;
    s.offset = 0;
    s.length = 100;  // longer than the blob
    w.blob = "short";
    w.segments.push_back(s);
  });
  auto res = httpGet(srv.url("/"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "500 Internal Server Error\n");
  auto odd = rawExchange(srv.port(), "GET /unknown-status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rawStatus(odd), 599);
  EXPECT_EQ(rawBody(odd), "odd");
}

TEST(HttpServer, HandlerFaultGives500AndServingGoesOn) {
  TestServer srv([](Response& w, const Request& r) {
    // These headers are set before the throw. The expected 500 keeps "Server: kept", but its
    // Content-Type is replaced by text/plain and the body "partial" by the standard error text.
    w.headers.set("Server", "kept");
    w.headers.set("Content-Type", "application/json");
    w.body = "partial";
    if (r.path == "/throw") throw std::runtime_error("boom");
    // 42 is not a std::exception and must be handled the same way.
    if (r.path == "/throw-int") throw 42;
    w.body = "fine";
  });
  for (const char* target : {"/throw", "/throw-int"}) {
    SCOPED_TRACE(target);
    RawConnection conn(srv.port());
    conn.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = conn.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(rawStatus(*res), 500);
    EXPECT_EQ(rawBody(*res), "500 Internal Server Error\n");
    EXPECT_NE(res->find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << *res;
    EXPECT_NE(res->find("Server: kept\r\n"), std::string::npos) << *res;
    // Same connection, next request.
    conn.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = conn.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(rawBody(*next), "fine");
  }
}

class LargeFileTest : public ::testing::TestWithParam<bool> {
 protected:
  // 64 MiB, that is 67108864 bytes.
  static constexpr uint64_t kSize = 64ull << 20;
  void SetUp() override {
    // The process id in the name stops concurrent test processes from sharing one file.
    path_ = fs::temp_directory_path() / ("mirvado-large-" + std::to_string(::getpid()) + ".bin");
    {
      // The inner block creates the empty file and closes it before resize_file grows it.
      std::ofstream f(path_, std::ios::binary);
    }
    fs::resize_file(path_, kSize);  // sparse: zeros except the markers below
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    for (auto [at, text] : markers_) {
      f.seekp(static_cast<std::streamoff>(at));
      f << text;
    }
  }
  void TearDown() override { fs::remove(path_); }

  Handler handler() {
    return [this](Response& w, const Request& r) {
      auto f = platform::File::open(path_.string());
      // The 404 is returned only if the file cannot be opened.
      if (!f) return w.plainText(404, "404 page not found");
      std::time_t mt = (*f)->mtime();
      // The Range request below expects serveContent to answer a byte range with 206.
      serveContent(w, r, "large.bin", mt, *f);
    };
  }

  fs::path path_;
  // MIDDLE begins 3 bytes before the 32 MiB mark, at 33554429. END starts at 67108861, so it fills
  // the last three bytes up to 67108863.
  const std::vector<std::pair<uint64_t, std::string>> markers_ = {
      {0, "START"}, {(32ull << 20) - 3, "MIDDLE"}, {kSize - 3, "END"}};
};

TEST_P(LargeFileTest, StreamsWholeFileAndRanges) {
  ServerOptions opts;
  // Each test runs once with opts.sendfile on and once with it off, named by the instantiation
  // below.
  opts.sendfile = GetParam();
  TestServer srv(handler(), opts);

  auto whole = httpGet(srv.url("/large"));
  ASSERT_EQ(whole.status, 200) << whole.error;
  ASSERT_EQ(whole.body.size(), kSize);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(kSize));
  for (auto [at, text] : markers_) EXPECT_EQ(whole.body.substr(at, text.size()), text) << at;
  // Searching from offset 5, just past "START", the first nonzero byte must be the M of MIDDLE at
  // 33554429.
  EXPECT_EQ(whole.body.find_first_not_of('\0', 5), (32ull << 20) - 3) << "only zeros between the markers";

  // The range is inclusive, so it covers 7 bytes: the zero at 33554428 and the six letters. The
  // expected string is built with an explicit length of 7 because a literal starting with \0 would
  // otherwise read as empty.
  auto middle = httpGet(srv.url("/large"), {{"Range", "bytes=33554428-33554434"}});
  ASSERT_EQ(middle.status, 206);
  EXPECT_EQ(middle.body, std::string("\0MIDDLE", 7));
}

TEST_P(LargeFileTest, ClientLeavingMidStreamDoesNotHurtTheServer) {
  ServerOptions opts;
  opts.sendfile = GetParam();
  TestServer srv(handler(), opts);
  for (int i = 0; i < 3; ++i) {
    RawConnection conn(srv.port());
    conn.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    // Some of the body has arrived (the first 64 KiB, or sooner) when it leaves.
    EXPECT_FALSE(conn.readAtMost(65536, 10s).empty());
    conn.close();
  }
  // After three abandoned 64 MiB transfers, a small range request must still work.
  auto after = httpGet(srv.url("/large"), {{"Range", "bytes=0-4"}});
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, "START");
}

INSTANTIATE_TEST_SUITE_P(Sendfile, LargeFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "sendfile" : "chunked"; });

TEST(HttpServer, DelayDoesNotHoldWorkers) {
  std::atomic<int> slowEntered{0};
  ServerOptions opts;
  // With only two workers, twenty 1 s delays that held a thread would take about ten seconds. The
  // test expects all twenty handlers entered, and /fast answered, before any slow answer ends.
  opts.workerThreads = 2;
  TestServer srv(
      [&](Response& w, const Request& r) {
        if (r.path == "/slow") {
          ++slowEntered;
          // The handler returns at once with delay set. slowEntered therefore counts handler runs,
          // not answers sent.
          w.delay = 1s;
        }
        w.body = r.path;
      },
      opts);

  std::mutex mu;
  std::vector<std::string> finished;  // in order of completion
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mu);
    finished.push_back(what);
  };
  std::vector<std::thread> clients;
  std::atomic<int> slowOk{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      auto res = httpGet(srv.url("/slow"));
      if (res.status == 200 && res.body == "/slow") ++slowOk;
      record("slow");
    });
  }
  // All twenty handlers have run (and returned with their delay) on two workers.
  ASSERT_TRUE(eventually([&] { return slowEntered.load() == 20; }));
  auto fast = httpGet(srv.url("/fast"));
  record("fast");
  for (auto& t : clients) t.join();

  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(slowOk.load(), 20);
  ASSERT_EQ(finished.size(), 21u);
  // Of the 21 recorded completions, /fast must come first, ahead of every slow client.
  EXPECT_EQ(finished.front(), "fast") << "the quick request waited behind the delayed ones";
}

TEST(HttpServer, ShutdownLetsRequestsInFlightFinish) {
  std::atomic<bool> entered{false};
  auto srv = std::make_unique<TestServer>([&](Response& w, const Request& r) {
    if (r.path == "/slow") {
      entered = true;
      w.delay = 1s;
      w.body = "done";
      return;
    }
    w.body = "quick";
  });
  const uint16_t port = srv->port();

  RawConnection idle(port);  // a keep-alive connection, idle after one answer
  idle.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readResponse());

  testing::HttpResult slow;
  std::thread client([&] { slow = httpGet(srv->url("/slow")); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  srv->stop(5s);  // returns once serve() has returned
  client.join();
  EXPECT_EQ(slow.status, 200) << slow.error;
  EXPECT_EQ(slow.body, "done");
  // The answer in flight still arrives in full, but it is marked Connection: close because the
  // server is stopping.
  EXPECT_EQ(slow.header("Connection"), "close");
  EXPECT_TRUE(idle.readUntilClosed(5s)) << "idle connection left open";
  // After stop the port no longer accepts, and the test expects RawConnection's constructor to
  // throw.
  EXPECT_THROW(RawConnection{port}, std::exception) << "still accepting";
}

TEST(HttpServer, ShutdownClosesWhatOutlastsTheGracePeriod) {
  std::atomic<bool> entered{false};
  TestServer srv([&](Response& w, const Request&) {
    entered = true;
    w.delay = 30s;
    w.body = "too late";
  });
  testing::HttpResult res;
  std::thread client([&] { res = httpGet(srv.url("/")); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // The 200 ms grace is far shorter than the 30 s delay. The connection is cut before any answer,
  // and status 0 means no HTTP answer arrived.
  srv.stop(200ms);
  client.join();
  EXPECT_EQ(res.status, 0) << "the answer should have been cut off";
}

TEST(HttpServer, ShutdownBeforeServeReturnsAtOnce) {
  Server s(echo);
  // Port 0 lets the system pick a free port. After shutdown(), serve() has to return at once
  // instead of waiting for connections.
  ASSERT_TRUE(s.listen("127.0.0.1", 0));
  s.shutdown(1s);
  s.serve();  // must not block
  SUCCEED();
}

TEST(HttpServer, ListenErrors) {
  TestServer first(echo);
  Server second(echo);
  // The first server already holds this port. The expected error has the form "listen tcp
  // host:port: bind: ...".
  auto res = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");

  Server third(echo);
  auto bad = third.listen("::1", first.port());
  if (!bad) {
    EXPECT_TRUE(bad.error().starts_with("listen tcp [::1]:")) << bad.error();
  }
}

TEST(HttpServer, AllInterfacesAcceptIPv4AndIPv6) {
  Server s(echo);
  ASSERT_TRUE(s.listen("", 0));
  std::thread t([&] { s.serve(); });
  const std::string port = std::to_string(s.port());

  auto v4 = httpGet("http://127.0.0.1:" + port + "/");
  EXPECT_EQ(v4.status, 200) << v4.error;
  EXPECT_TRUE(field(v4.body, "remote").starts_with("127.0.0.1:")) << field(v4.body, "remote");

  auto v6 = httpGet("http://[::1]:" + port + "/");
  // Status 0 means ::1 was not reachable on this host, so the check is skipped. When it does
  // answer, the remote address appears in brackets.
  if (v6.status != 0) {
    EXPECT_TRUE(field(v6.body, "remote").starts_with("[::1]:")) << field(v6.body, "remote");
  }
  s.shutdown(1s);
  t.join();
}

}  // namespace
}  // namespace mirvado::http
