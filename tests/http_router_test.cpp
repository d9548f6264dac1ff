// The router and the common-headers middleware, over a real socket.
#include <gtest/gtest.h>

#include <atomic>

#include "http/router.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace mirvado::http {
namespace {

using testing::httpRequest;
using testing::rawExchange;
using testing::rawStatus;
using testing::TestServer;

// The body is the fixed word plus the path the handler saw, so "api /API_v2/home" shows both which
// route ran and the decoded path. text is captured by value, so the handler stays valid after the
// argument is gone.
Handler answer(std::string text) {
  return [text](Response& w, const Request& r) {
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = text + " " + r.path;
  };
}

// The app's route table in miniature, registered in an order where the first match
// would be the wrong one, so only longest-match routing passes.
class RouterTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so apiCalls_ exists before server_ is built from a
  // handler that captures this and increments it.
  RouterTest() : server_(makeHandler()) {}

  Handler makeHandler() {
    auto router = std::make_shared<Router>();
    // "/" serves as the catch-all: only the exact root redirects to /web/, and every other
    // unmatched path gets the 404 text.
    router->handle("/", [](Response& w, const Request& r) {
      if (r.path == "/")
        w.redirect(302, "/web/");
      else
        w.plainText(404, "404 page not found");
    });
    router->handle("/web/", answer("web"));
    router->handle("/tv", answer("tv"));
    router->handle("/web/api/", answer("webapi"));
    router->handle("/API_v2/", [this](Response& w, const Request& r) {
      ++apiCalls_;
      answer("api")(w, r);
    });
    router->handle("/stream/", answer("stream"));
    // Wrapping the router in commonHeaders gives redirects and 404s the Server and CORS headers
    // too. The OPTIONS test below shows the wrapper answers that method itself.
    return commonHeaders([router](Response& w, const Request& r) { router->serve(w, r); });
  }

  std::atomic<int> apiCalls_{0};
  TestServer server_;
};

void expectCommonHeaders(const testing::HttpResult& res) {
  EXPECT_EQ(res.header("Server"), "MIRVADO-Server/1.1.0");
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST_F(RouterTest, RoutesRedirectsAndNotFound) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;      // nullptr: not checked
    const char* location;  // nullptr: no Location expected
  };
  // Patterns ending in "/" match whole subtrees, and others match only exactly. A subtree root
  // asked for without its slash gets a 301 to the slash form, keeping the query. Dot segments,
  // doubled slashes and encoded dots are cleaned after decoding, then answered with a 301 whose
  // Location is encoded again.
  const Case cases[] = {
      {"subtree", "GET", "/API_v2/home", 200, "api /API_v2/home", nullptr},
      {"longest match beats earlier shorter", "GET", "/web/api/state", 200, "webapi /web/api/state", nullptr},
      {"subtree root itself", "GET", "/web/", 200, "web /web/", nullptr},
      {"subtree file", "POST", "/web/app.js", 200, "web /web/app.js", nullptr},
      {"exact", "GET", "/tv", 200, "tv /tv", nullptr},
      {"exact pattern takes no subtree", "GET", "/tv/x", 404, "404 page not found\n", nullptr},
      {"root redirects", "GET", "/", 302, nullptr, "/web/"},
      {"unknown path", "GET", "/favicon.ico", 404, "404 page not found\n", nullptr},
      {"subtree root without slash", "GET", "/API_v2", 301, nullptr, "/API_v2/"},
      {"subtree root keeps query", "GET", "/web?x=1&y=%20", 301, nullptr, "/web/?x=1&y=%20"},
      {"nested subtree root", "GET", "/web/api", 301, nullptr, "/web/api/"},
      {"dot segment", "GET", "/web/./app.js", 301, nullptr, "/web/app.js"},
      {"dot-dot segment", "GET", "/web/x/../app.js?v=2", 301, nullptr, "/web/app.js?v=2"},
      {"doubled slashes", "GET", "//web//app.js", 301, nullptr, "/web/app.js"},
      {"trailing slash kept", "GET", "/web/x/../css/", 301, nullptr, "/web/css/"},
      {"dot-dot above root", "GET", "/../../tv", 301, nullptr, "/tv"},
      {"encoded dots are cleaned too", "GET", "/API_v2/%2e%2e/tv", 301, nullptr, "/tv"},
      {"location re-encodes", "GET", "/web/a%3Fb%20c/./x", 301, nullptr, "/web/a%3Fb%20c/x"},
      {"decoded path reaches handler", "GET", "/stream/a%20b", 200, "stream /stream/a b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpRequest(c.method, server_.url(c.target));
    ASSERT_EQ(res.status, c.status) << res.error << res.body;
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.location) {
      EXPECT_EQ(res.header("Location"), c.location);
    } else {
      EXPECT_FALSE(res.has("Location"));
    }
    if (c.status == 404) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
    expectCommonHeaders(res);
  }
}

// Any target, even an unknown, unclean or slashless one, gets 204 with an empty body. apiCalls_
// staying at 0 shows the route handler never ran.
TEST_F(RouterTest, OptionsIsAnsweredBeforeTheRouter) {
  for (const char* target : {"/API_v2/home", "/no/such/path", "/API_v2", "/web/./x"}) {
    SCOPED_TRACE(target);
    auto res = httpRequest("OPTIONS", server_.url(target));
    ASSERT_EQ(res.status, 204) << res.error;
    EXPECT_EQ(res.body, "");
    expectCommonHeaders(res);
  }
  EXPECT_EQ(apiCalls_.load(), 0);
}

// A "*" target is accepted only with OPTIONS; any other method with it gets 400.
TEST_F(RouterTest, AsteriskTargetIsRefusedExceptForOptions) {
  EXPECT_EQ(rawStatus(rawExchange(server_.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 204);
  EXPECT_EQ(rawStatus(rawExchange(server_.port(), "GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 400);
}

// Registering a pattern twice, a pattern not starting with "/", or an empty pattern throws
// invalid_argument.
TEST(Router, RefusesBadRegistrations) {
  Router r;
  r.handle("/a/", [](Response&, const Request&) {});
  EXPECT_THROW(r.handle("/a/", [](Response&, const Request&) {}), std::invalid_argument);
  EXPECT_THROW(r.handle("a", [](Response&, const Request&) {}), std::invalid_argument);
  EXPECT_THROW(r.handle("", [](Response&, const Request&) {}), std::invalid_argument);
}

// With no "/" handler registered, serve answers an unmatched path with its own 404 text, the same
// body the app's catch-all writes.
TEST(Router, WithoutCatchAllUnknownPathsAre404) {
  Router r;
  r.handle("/only", [](Response& w, const Request&) { w.body = "only"; });
  Request req;
  req.method = "GET";
  req.path = "/other";
  Response w;
  r.serve(w, req);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace mirvado::http
