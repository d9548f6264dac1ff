// The admin API frame over HTTP: dispatch, the admin guard, state, first-run
// setup (its race and its all-or-nothing rule), admin sign-in and sign-out with
// the session cookie, and the built-in app files.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "admin/fixture.h"

namespace mirvado::admin_test {
namespace {

// Frame adds nothing to AdminFixture, so each test here starts from the fixture's own SetUp: a
// server with an idle scanner and no administrator yet.
class Frame : public AdminFixture {};

// Endpoint names are matched exactly after the query string is removed. Letter case, a sub-path, a
// suffix and a trailing slash each fall through to the same 404 answer as an unknown name. A
// guarded endpoint with a query still passes the admin check.
TEST_F(Frame, DispatchNamesAreExact) {
  const std::string token = setUp();
  struct Case {
    const char* name;
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {"bare prefix", "", 404, "NOT_FOUND"},
      {"capital S", "State", 404, "NOT_FOUND"},
      {"sub-path", "users/1", 404, "NOT_FOUND"},
      {"suffix", "state.php", 404, "NOT_FOUND"},
      {"trailing slash", "state/", 404, "NOT_FOUND"},
      {"unknown", "nothing", 404, "NOT_FOUND"},
      {"query string", "state?x=1&y=%20", 200, nullptr},
      {"guarded with query", "users?id=1", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The admin cookie is sent on every case, so a 404 comes from the name lookup and not from the
    // guard.
    Reply r = as(token, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    // rfind at position 0 is a prefix test, so a charset parameter after the media type still
    // passes. Error answers are JSON too.
    EXPECT_EQ(r.raw.header("Content-Type").rfind("application/json", 0), 0u);
    if (c.error) {
      EXPECT_EQ(r.body["error"], c.error);
      EXPECT_EQ(r.body["message"], "Unknown endpoint.");
    } else {
      EXPECT_EQ(r.body["ok"], true);
    }
  }
}

// Only an enabled account with role admin passes the guard. The session can be a fresh admin-panel
// cookie or an app session sent as a bearer token.
TEST_F(Frame, GuardRefusesEveryoneButAnAdministrator) {
  const std::string admin = setUp();
  makeUser("bob", "password1");
  // Bob is a plain user. His app session is a valid 64-character token, so a refusal below comes
  // from his role and not from a bad token.
  const std::string bobApp = signIn("bob", "password1", phone("phone-0001"));
  ASSERT_EQ(bobApp.size(), 64u);
  // Bob made administrator, then disabled: his session stops counting.
  const int64_t carol = makeUser("carol", "password1", "admin");
  const std::string carolApp = signIn("carol", "password1", phone("phone-0002"));
  // Carol keeps role admin but is disabled after signing in, so her otherwise valid app session is
  // refused.
  exec("UPDATE users SET disabled=1 WHERE id=?", {carol});

  struct Case {
    const char* name;
    HeaderList headers;
    bool allowed;
  } cases[] = {
      {"no session", {}, false},
      {"admin cookie", {{"Cookie", "mvs=" + admin}}, true},
      {"admin bearer", {{"Authorization", "Bearer " + admin}}, true},
      {"non-admin bearer", {{"Authorization", "Bearer " + bobApp}}, false},
      {"non-admin cookie", {{"Cookie", "mvs=" + bobApp}}, false},
      {"disabled admin", {{"Authorization", "Bearer " + carolApp}}, false},
      {"unknown cookie", {{"Cookie", "mvs=" + accounts_test::kUnknownToken}}, false},
      {"short cookie", {{"Cookie", "mvs=" + admin.substr(1)}}, false},
      {"bearer wins over cookie",
       {{"Authorization", "Bearer " + bobApp}, {"Cookie", "mvs=" + admin}},
       false},
  };
  // Every endpoint is tried with every case: 7 endpoints times 9 cases gives 63 requests, all
  // answered the same way.
  for (const char* endpoint :
       {"libraries", "scan", "users", "devices", "settings", "browse", "items"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(endpoint) + ": " + c.name);
      // web is called rather than as, so each case's headers go out exactly as listed, including
      // no session at all.
      Reply r = web("GET", endpoint, json::object(), c.headers);
      if (c.allowed) {
        EXPECT_EQ(r.status, 200) << r.raw.body;
        EXPECT_EQ(r.body["ok"], true);
      } else {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body["error"], "NOT_ADMIN");
        EXPECT_EQ(r.body["message"], "Please sign in as an administrator.");
      }
    }
  }
}

// The state endpoint needs no session. Before setup it reports configured false, default server
// details and an idle scan. It leaves out user and counts unless an administrator asks.
TEST_F(Frame, StateBeforeAndAfterSetup) {
  Reply fresh = web("GET", "state");
  ASSERT_EQ(fresh.status, 200);
  const json& d = fresh.body["data"];
  EXPECT_EQ(d["configured"], false);
  EXPECT_EQ(d["name"], "MIRVADO Server");
  EXPECT_EQ(d["version"], "1.1.0");
  EXPECT_TRUE(d["port"].is_number_integer());
  // The address list may be null when none is found, so only its type is checked.
  EXPECT_TRUE(d["addresses"].is_null() || d["addresses"].is_array());
  EXPECT_EQ(d["os"], "linux");
  EXPECT_EQ(d["scan"]["running"], false);
  EXPECT_EQ(d["scan"]["status"], "idle");
  EXPECT_EQ(d["scan"]["last_run"], "");
  for (const char* k : {"progress", "total"}) EXPECT_EQ(d["scan"][k], 0) << k;
  EXPECT_TRUE(d["scan"]["ffmpeg"].is_boolean());
  EXPECT_FALSE(d.contains("user"));
  EXPECT_FALSE(d.contains("counts"));

  // After setup, configured turns true even for anonymous callers, who still get no user block.
  const std::string token = setUp("root");
  Reply anon = web("GET", "state");
  EXPECT_EQ(anon.body["data"]["configured"], true);
  EXPECT_FALSE(anon.body["data"].contains("user"));

  Reply admin = as(token, "GET", "state");
  EXPECT_EQ(admin.body["data"]["user"]["username"], "root");
  EXPECT_EQ(admin.body["data"]["user"]["role"], "admin");
  // With no items at all, counts is an empty object rather than a missing key.
  EXPECT_EQ(admin.body["data"]["counts"], json::object());

  // Counts per kind, absent kinds left out; a non-admin sees none.
  exec("INSERT INTO libraries(name,kind,path) VALUES('M','movies','/m')");
  // hex(randomblob(8)) gives each row its own key. library_id 1 is the library inserted just
  // before into an empty table.
  for (const char* kind : {"movie", "movie", "series", "season", "episode"})
    exec(
        "INSERT INTO items(library_id,kind,key,title) "
        "VALUES(1,?,hex(randomblob(8)),'t')",
        {kind});
  admin = as(token, "GET", "state");
  // Items are counted per kind, so the two movies give 2. Kinds with no rows do not appear.
  EXPECT_EQ(admin.body["data"]["counts"],
            (json{{"movie", 2}, {"series", 1}, {"season", 1}, {"episode", 1}}));
  makeUser("bob", "password1");
  Reply bob = web("GET", "state", json::object(),
                  {{"Authorization", "Bearer " + signIn("bob", "password1", phone("phone-0009"))}});
  EXPECT_FALSE(bob.body["data"].contains("counts"));
  EXPECT_FALSE(bob.body["data"].contains("user"));
}

// Password length is measured in bytes, with 6 as the minimum and 72 as the maximum. A NUL byte, a
// blank username or a body that is not an object are refused too. Every refusal gets the same 422
// and message, and none sets a cookie.
TEST_F(Frame, SetupInputRules) {
  struct Case {
    const char* name;
    json body;
    int status;
    const char* error;
  } cases[] = {
      {"five bytes", {{"username", "root"}, {"password", "12345"}}, 422, "INVALID_INPUT"},
      {"no username", {{"password", "secret1"}}, 422, "INVALID_INPUT"},
      {"blank username", {{"username", " \t "}, {"password", "secret1"}}, 422, "INVALID_INPUT"},
      {"73 bytes",
       {{"username", "root"}, {"password", std::string(73, 'x')}},
       422,
       "INVALID_INPUT"},
      {"1000x longer than bcrypt takes",
       {{"username", "root"}, {"password", std::string(72000, 'x')}},
       422,
       "INVALID_INPUT"},
      {"NUL inside",
       {{"username", "root"}, {"password", std::string("secret\0one", 10)}},
       422,
       "INVALID_INPUT"},
      {"malformed body", json("not an object"), 422, "INVALID_INPUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = web("POST", "setup", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
    EXPECT_EQ(r.body["message"], "Choose a username and a password of at least 6 characters.");
    EXPECT_FALSE(r.raw.has("Set-Cookie"));
  }
  // None of the seven refused calls left a user row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

// The username and display fields are trimmed but the password is not, so six spaces make a valid
// password. "äöü" is three characters but six UTF-8 bytes, which reaches the minimum. A blank name
// falls back to the username. A blank server_name leaves the setting absent.
TEST_F(Frame, SetupAcceptsAndRecords) {
  struct Case {
    const char* name;
    json body;
    const char* wantName;
    const char* wantServer;  // nullptr: setting left as it was (absent)
  } cases[] = {
      {"six bytes of blanks count",
       {{"username", " root "}, {"password", "      "}},
       "root",
       nullptr},
      {"three two-byte characters",
       {{"username", "root"}, {"password", "äöü"}, {"name", "Ann"}, {"server_name", "  Den  "}},
       "Ann",
       "Den"},
      {"seventy-two bytes",
       {{"username", "root"},
        {"password", std::string(72, 'p')},
        {"name", "   "},
        {"server_name", ""}},
       "root",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting every user removes the administrator, which reopens first-run setup for the next
    // case.
    exec("DELETE FROM users");
    exec("DELETE FROM settings WHERE key='server_name'");
    Reply r = web("POST", "setup", c.body);
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.body["data"]["username"], "root");
    EXPECT_EQ(r.body["data"]["name"], c.wantName);
    EXPECT_EQ(r.body["data"]["role"], "admin");
    // The data object holds exactly five keys, though only three are checked here.
    EXPECT_EQ(r.body["data"].size(), 5u);
    const std::string token = cookieToken(r);
    ASSERT_EQ(token.size(), 64u);
    // The setup session is recorded as a web device named "Admin panel" with an empty app field.
    EXPECT_EQ(text("SELECT device_type||'|'||device_name||'|'||app FROM "
                   "sessions WHERE token=?",
                   {token}),
              "web|Admin panel|");
    EXPECT_EQ(text("SELECT substr(device_id,1,3) FROM sessions WHERE token=?", {token}), "web");
    // The device id is 19 characters in total, starting with "web".
    EXPECT_EQ(count("SELECT length(device_id) FROM sessions WHERE token=?", {token}), 19);
    EXPECT_EQ(text("SELECT COALESCE((SELECT value FROM settings WHERE "
                   "key='server_name'),'<none>')"),
              c.wantServer ? c.wantServer : "<none>");
    // The password works as given, untrimmed.
    EXPECT_EQ(adminLogin("root", c.body["password"].get<std::string>()).size(), 64u);
  }
}

// Setup is refused once an administrator exists. When setup fails partway, its server_name write
// is undone together with the account.
TEST_F(Frame, SecondSetupIsRefusedAndFailureLeavesNothing) {
  // A non-admin already holds the username: the insert fails, and neither the
  // account nor the new server name stay.
  makeUser("root", "password1");
  // "ROOT" collides with the existing "root", so the username clash is found regardless of letter
  // case and the insert fails with 500.
  Reply taken =
      web("POST", "setup", {{"username", "ROOT"}, {"password", "secret1"}, {"server_name", "New"}});
  EXPECT_EQ(taken.status, 500);
  EXPECT_EQ(taken.body["error"], "SERVER_ERROR");
  EXPECT_FALSE(taken.raw.has("Set-Cookie"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key='server_name'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  // The server name shown in state is still the default, so the failed setup changed nothing
  // visible.
  EXPECT_EQ(web("GET", "state").body["data"]["name"], "MIRVADO Server");

  // This setUp makes admin1 the administrator, so the next setup call meets an existing admin.
  setUp("admin1");
  Reply again = web("POST", "setup", {{"username", "admin2"}, {"password", "secret1"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "ALREADY_SET_UP");
  EXPECT_EQ(again.body["message"], "This server is already set up.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role='admin'"), 1);

  // With no administrator left by other means, setup opens again.
  exec("UPDATE users SET role='user'");
  EXPECT_EQ(web("POST", "setup", {{"username", "admin3"}, {"password", "secret1"}}).status, 200);
}

// Sixteen setups race. Exactly one may win, and each loser is either refused or told the server is
// busy.
TEST_F(Frame, SimultaneousSetupsMakeExactlyOneAdministrator) {
  constexpr int kThreads = 16;
  std::vector<Reply> replies(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread spins until go turns true, so the requests start together. i is captured by
    // value, and each thread writes only its own reply slot.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      replies[i] = web("POST", "setup",
                       {{"username", "admin" + std::to_string(i)},
                        {"password", "secret1"},
                        {"server_name", "Server " + std::to_string(i)}});
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // won stays -1 until a 200 is seen. A second 200 fails the EXPECT inside the loop.
  int won = -1, refused = 0, busy = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (replies[i].status == 200) {
      EXPECT_EQ(won, -1) << "two setups succeeded";
      won = i;
    } else if (replies[i].body["error"] == "ALREADY_SET_UP") {
      ++refused;
    } else {
      EXPECT_EQ(replies[i].body["error"], "SERVER_BUSY") << replies[i].raw.body;
      ++busy;
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(refused + busy, kThreads - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  // The single user and the server name both carry the winner's number, so each setup's account
  // and setting are written together.
  EXPECT_EQ(text("SELECT username FROM users"), "admin" + std::to_string(won));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='server_name'"),
            "Server " + std::to_string(won));
}

// Login accepts a username or an email, trimmed and in any letter case, but compares the password
// exactly. Every failed credential gets the same 401, message and a pause of at least 400 ms. A
// correct non-admin gets an immediate 403.
TEST_F(Frame, LoginCases) {
  setUp("root", "secret1");
  // The email is set so the second case can sign in by address.
  exec("UPDATE users SET email='root@example.org' WHERE username='root'");
  makeUser("bob", "password1");
  // "off" is a disabled administrator. The next line disables it so its right password still fails
  // like a wrong one.
  makeUser("off", "password1", "admin");
  exec("UPDATE users SET disabled=1 WHERE username='off'");
  using namespace std::chrono;
  struct Case {
    const char* name;
    json body;
    int status;
    const char* error;
    const char* message;
    bool paused;
  } cases[] = {
      {"username", {{"username", "root"}, {"password", "secret1"}}, 200, nullptr, nullptr, false},
      {"email, blanks around",
       {{"username", " root@example.org "}, {"password", "secret1"}},
       200,
       nullptr,
       nullptr,
       false},
      {"other letter case",
       {{"username", "ROOT"}, {"password", "secret1"}},
       200,
       nullptr,
       nullptr,
       false},
      {"wrong password",
       {{"username", "root"}, {"password", "secret2"}},
       401,
       "INVALID_CREDENTIALS",
       "Incorrect username or password.",
       true},
      {"password with a blank",
       {{"username", "root"}, {"password", "secret1 "}},
       401,
       "INVALID_CREDENTIALS",
       "Incorrect username or password.",
       true},
      {"no such account",
       {{"username", "nobody"}, {"password", "secret1"}},
       401,
       "INVALID_CREDENTIALS",
       "Incorrect username or password.",
       true},
      {"disabled administrator",
       {{"username", "off"}, {"password", "password1"}},
       401,
       "INVALID_CREDENTIALS",
       "Incorrect username or password.",
       true},
      {"malformed body", json::array({1, 2}), 401, "INVALID_CREDENTIALS",
       "Incorrect username or password.", true},
      {"not an administrator",
       {{"username", "bob"}, {"password", "password1"}},
       403,
       "NOT_ADMIN",
       "Only administrators can open the server panel.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting sessions before and after shows that a failure adds no session and a success adds
    // exactly one.
    const int64_t before = count("SELECT COUNT(*) FROM sessions");
    // steady_clock is used for timing because it never jumps back, so the 400 ms floor on failed
    // logins can be measured.
    const auto start = steady_clock::now();
    Reply r = web("POST", "login", c.body);
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (c.error) {
      EXPECT_EQ(r.body["error"], c.error);
      EXPECT_EQ(r.body["message"], c.message);
      EXPECT_FALSE(r.raw.has("Set-Cookie"));
      EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), before);
    } else {
      EXPECT_EQ(r.body["data"]["username"], "root");
      EXPECT_EQ(cookieToken(r).size(), 64u);
      EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), before + 1);
    }
    // The pause is a property of the answer, not a speed figure: it must be
    // there.
    if (c.paused) {
      EXPECT_GE(took, milliseconds(400));
    }
  }
}

// Each admin login makes its own web session and cookie. Logout reads only the mvs cookie and
// always answers 200 with an expiring cookie.
TEST_F(Frame, CookieAttributesAndLogout) {
  const std::string first = setUp("root", "secret1");
  const std::string second = adminLogin("root", "secret1");
  // Setup and a later login give two different tokens, and both sessions stay stored.
  ASSERT_NE(first, second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE device_type='web'"), 2);

  Reply login = web("POST", "login", {{"username", "root"}, {"password", "secret1"}});
  // Max-Age 2592000 seconds is 30 days (30 × 86400).
  EXPECT_EQ(login.raw.header("Set-Cookie"),
            "mvs=" + cookieToken(login) + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");

  struct Case {
    const char* name;
    HeaderList headers;
    // When a case ends a session, it must be the one named here. An empty string means none is
    // ended.
    std::string gone;  // the session the call ends, "" for none
  } cases[] = {
      {"no cookie", {}, ""},
      {"bearer is not consulted", {{"Authorization", "Bearer " + first}}, ""},
      {"short unknown cookie", {{"Cookie", "mvs=abc"}}, ""},
      {"second session's cookie", {{"Cookie", "a=b; mvs=" + second}}, second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = count("SELECT COUNT(*) FROM sessions");
    Reply r = web("POST", "logout", json::object(), c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (json{{"ok", true}, {"data", true}}));
    EXPECT_EQ(r.raw.header("Set-Cookie"), "mvs=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    // The session count drops by one only for the case that names a session to end.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), before - (c.gone.empty() ? 0 : 1));
  }
  // The bearer case did not end the first session, so only the second one is gone.
  EXPECT_EQ(as(first, "GET", "users").status, 200);
  EXPECT_EQ(as(second, "GET", "users").status, 401);
}

// The panel's static files are served under /web/, with no-cache headers and no Last-Modified. "/"
// and /web/index.html redirect to /web/. An unknown file gets a plain-text 404. Every answer
// carries Access-Control-Allow-Origin "*".
TEST_F(Frame, BuiltInAppFiles) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* type;  // Content-Type prefix, or Location for redirects
  } cases[] = {
      {"bare prefix", "/web/", 200, "text/html"},
      {"style", "/web/app.css", 200, "text/css"},
      {"script", "/web/app.js", 200, "text/javascript"},
      {"index.html redirects", "/web/index.html", 301, "/web/"},
      {"missing", "/web/nothing.js", 404, "text/plain"},
      {"root redirects", "/", 302, "/web/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::httpGet(url(c.path));
    EXPECT_EQ(r.status, c.status);
    // Only 200 and 404 answers have a body type to check. The redirects are checked through their
    // Location header instead.
    if (c.status == 200 || c.status == 404) {
      EXPECT_EQ(r.header("Content-Type").rfind(c.type, 0), 0u) << r.header("Content-Type");
    } else {
      EXPECT_EQ(r.header("Location"), c.type);
    }
    // "/" is not under /web/, so its redirect is not checked for Cache-Control.
    if (std::string(c.path).rfind("/web/", 0) == 0) {
      EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    }
    EXPECT_FALSE(r.has("Last-Modified"));
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  }
  auto missing = testing::httpGet(url("/web/nothing.js"));
  EXPECT_EQ(missing.body, "404 page not found\n");
  // bytes=0-3 is an inclusive range, so a 206 answer with exactly 4 bytes shows that range
  // requests work.
  auto ranged = testing::httpGet(url("/web/app.css"), {{"Range", "bytes=0-3"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body.size(), 4u);
}

// A list query that cannot run answers SERVER_ERROR, and the next request is
// served.
TEST_F(Frame, FailedListQueryAnswersServerError) {
  const std::string token = setUp();
  // Renaming keeps the table's rows, so it can be put back at the end without rebuilding anything.
  exec("ALTER TABLE libraries RENAME TO libraries_gone");
  Reply r = as(token, "GET", "libraries");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "SERVER_ERROR");
  exec("ALTER TABLE libraries_gone RENAME TO libraries");
  EXPECT_EQ(as(token, "GET", "libraries").status, 200);
}

}  // namespace
}  // namespace mirvado::admin_test
