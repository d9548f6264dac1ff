// Sign-in, registration, device sessions and the device limit over HTTP.
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "accounts/fixture.h"

namespace mirvado::accounts_test {
namespace {

// Drives app-login and app-register over HTTP against one account whose username and e-mail are
// stored in mixed case. The tests check which logins are accepted, the exact error bodies, what a
// session row records about its device, and how a per-type device limit refuses a second device.
// DeviceLimit only sets device_limit to 1 before each test, and the registration tests turn
// allow_register on themselves. sessions() counts a user's session rows and serves as the check
// that a refused call wrote nothing. The last test starts its own server with two worker threads
// to show that delayed failure answers do not occupy those threads.
const json kInvalidCredentials = json::parse(
    R"({"ok":false,"error":"INVALID_CREDENTIALS","message":"Incorrect username or password."})");

class SignIn : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    annID = makeUser("Ann", "password1", "user", "Ann@Example.org", "Ann A");
  }
  int64_t sessions(int64_t user) {
    return count("SELECT COUNT(*) FROM sessions WHERE user_id=?", {user});
  }
  int64_t annID = 0;
};

TEST_F(SignIn, LoginByUsernameOrEmailInAnyCase) {
  struct Case {
    const char* name;
    json body;
    bool accepted;
  } cases[] = {
      {"username", {{"username", "Ann"}, {"password", "password1"}}, true},
      {"username in other case", {{"username", "aNN"}, {"password", "password1"}}, true},
      {"e-mail in other case", {{"username", "ann@EXAMPLE.org"}, {"password", "password1"}}, true},
      {"email key instead of username", {{"email", "ann@example.org"}, {"password", "password1"}},
       true},
      {"blank username falls back to email",
       {{"username", "   "}, {"email", " Ann "}, {"password", "password1"}}, true},
      {"login is trimmed", {{"username", "\tAnn \n"}, {"password", "password1"}}, true},
      {"password is not trimmed", {{"username", "Ann"}, {"password", " password1"}}, false},
      {"wrong password", {{"username", "Ann"}, {"password", "password2"}}, false},
      {"unknown account", {{"username", "bob"}, {"password", "password1"}}, false},
      {"empty login", {{"username", ""}, {"password", "password1"}}, false},
      {"no body keys", json::object(), false},
  };
  // A login matches the username or the e-mail in any case after trimming, and email is used when
  // username is blank; the password is compared exactly as sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("app-login", c.body);
    if (c.accepted) {
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.body["ok"], true);
      EXPECT_EQ(r.body["data"]["token"].get<std::string>().size(), 64u);
      // The user object returns the stored spellings, not the case used to log in.
      EXPECT_EQ(r.body["data"]["user"],
                (json{{"id", annID}, {"name", "Ann A"}, {"username", "Ann"},
                      {"email", "Ann@Example.org"}, {"role", "user"}}));
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, kInvalidCredentials);
    }
  }
}

TEST_F(SignIn, FormBodyAndDisabledAccountFailLikeAWrongPassword) {
  // A form-encoded body is not read as credentials, so this fails as if none were given.
  Reply form = send("POST", "app-login", "username=Ann&password=password1",
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 401);
  EXPECT_EQ(form.body, kInvalidCredentials);

  exec("UPDATE users SET disabled=1 WHERE id=?", {annID});
  Reply r = call("app-login", {{"username", "Ann"}, {"password", "password1"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kInvalidCredentials);
  // A disabled account gets the same body as a wrong password and is given no session.
  EXPECT_EQ(sessions(annID), 0);
}

TEST_F(SignIn, PasswordsBeyondSeventyTwoBytesNeverMatch) {
  // bcrypt reads only 72 bytes: without the check, anything starting with the
  // stored password would be let in.
  const std::string p72(72, 'k');
  makeUser("long", p72);
  // A password of exactly 72 bytes is still accepted.
  EXPECT_NE(signIn("long", p72), "");
  Reply r = call("app-login", {{"username", "long"}, {"password", p72 + "anything"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kInvalidCredentials);
  // ... and bcrypt stops at a NUL byte.
  makeUser("nul", "abcdef");
  // The explicit length of 10 keeps the NUL and the bytes after it in the string.
  r = call("app-login", {{"username", "nul"}, {"password", std::string("abcdef\0xyz", 10)}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(SignIn, SuccessfulLoginStoresTheCleanedDeviceAndLastLogin) {
  EXPECT_EQ(text("SELECT last_login FROM users WHERE id=?", {annID}), "<null>");
  json body = {{"username", "Ann"},
               {"password", "password1"},
               {"device_type", " Tablet "},
               {"device_id", "aa:bb:cc:dd:ee"},
               {"device_name", "Kitchen   \t Pad"},
               {"app", "Com.Mirvado.App!"}};
  Reply r = call("app-login", body, {{"X-Forwarded-For", "192.0.2.7"}});
  ASSERT_EQ(r.status, 200);
  std::string token = r.body["data"]["token"];
  // The token uses only lower-case hex digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The stored values are cleaned. The type is trimmed and lower-cased. The id keeps only letters
  // and digits, and so does app, which is also lower-cased. Runs of blanks in the name collapse to
  // one, and the forwarded address is recorded.
  EXPECT_EQ(text("SELECT device_type||'|'||device_id||'|'||device_name||'|'||app||'|'||ip FROM "
                 "sessions WHERE token=?",
                 {token}),
            "tablet|aabbccddee|Kitchen Pad|commirvadoapp|192.0.2.7");
  EXPECT_NE(text("SELECT last_login FROM users WHERE id=?", {annID}), "<null>");
}

TEST_F(SignIn, LegacySignInsMakeSeparatePhoneSessions) {
  std::string a = signIn("Ann", "password1");
  std::string b = signIn("Ann", "password1");
  ASSERT_NE(a, "");
  ASSERT_NE(b, "");
  EXPECT_EQ(sessions(annID), 2);
  // A sign-in without device fields becomes a phone named App with no app and an 18-character id
  // starting with "legacy"; the distinct count shows that each sign-in gets its own id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id=? AND device_type='phone' AND "
                  "device_name='App' AND app='' AND length(device_id)=18 AND "
                  "substr(device_id,1,6)='legacy'",
                  {annID}),
            2);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT device_id) FROM sessions WHERE user_id=?", {annID}), 2);
}

TEST_F(SignIn, SameDeviceAndAppReplacesItsSession) {
  json dev = phone("device-0001");
  dev["app"] = "one";
  std::string first = signIn("Ann", "password1", dev);
  std::string second = signIn("Ann", "password1", dev);
  ASSERT_NE(second, "");
  // The same device id and app replace the session, so the earlier token stops working.
  EXPECT_EQ(callAs(first, "profile").status, 401);
  EXPECT_EQ(callAs(second, "profile").status, 200);
  // Another app on the same device keeps a session of its own.
  dev["app"] = "two";
  std::string other = signIn("Ann", "password1", dev);
  EXPECT_EQ(callAs(second, "profile").status, 200);
  EXPECT_EQ(callAs(other, "profile").status, 200);
  EXPECT_EQ(sessions(annID), 2);
}

class DeviceLimit : public SignIn {
 protected:
  void SetUp() override {
    SignIn::SetUp();
    // A limit of 1 allows one signed-in device per type; the cases below show that browsers and
    // the admin account are not held to it.
    db().SetSetting("device_limit", "1");
  }
};

TEST_F(DeviceLimit, SecondDeviceOfATypeIsRefusedWithItsName) {
  std::string first = signIn("Ann", "password1", phone("phone-aaaa", "Ann's Pixel"));
  ASSERT_NE(first, "");

  json body = phone("phone-bbbb", "Other");
  body["username"] = "Ann";
  body["password"] = "password1";
  Reply r = call("app-login", body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            (json{{"ok", false},
                  {"error", "DEVICE_IN_USE"},
                  {"message",
                   "This account is already signed in on another phone (Ann's Pixel). Sign out on "
                   "that phone, or remove it from Profile → Account → Device Management, then try "
                   "again."},
                  {"device_type", "phone"},
                  {"device_name", "Ann's Pixel"}}));
  // The refused phone left no session.
  EXPECT_EQ(sessions(annID), 1);

  // The first phone may sign in again; its session is replaced.
  std::string again = signIn("Ann", "password1", phone("phone-aaaa", "Ann's Pixel"));
  ASSERT_NE(again, "");
  EXPECT_EQ(callAs(first, "profile").status, 401);
  EXPECT_EQ(sessions(annID), 1);

  // A legacy sign-in is another phone.
  EXPECT_EQ(call("app-login", {{"username", "Ann"}, {"password", "password1"}}).status, 409);
}

TEST_F(DeviceLimit, WhoAndWhatTheLimitCovers) {
  auto dev = [](const char* type, const std::string& id) {
    return json{{"device_type", type}, {"device_id", id}};
  };
  makeUser("boss", "password1", "admin");
  struct Case {
    const char* name;
    const char* login;
    json device;
    int want;
  } cases[] = {
      {"first phone", "Ann", dev("phone", "phone-0001"), 200},
      {"a tablet beside it", "Ann", dev("tablet", "tablet-0001"), 200},
      {"a TV beside them", "Ann", dev("tv", "tv-00001"), 200},
      {"second TV", "Ann", dev("tv", "tv-00002"), 409},
      {"first browser", "Ann", dev("web", "browser-1"), 200},
      {"second browser", "Ann", dev("web", "browser-2"), 200},
      {"administrator's first phone", "boss", dev("phone", "phone-0001"), 200},
      {"administrator's second phone", "boss", dev("phone", "phone-0002"), 200},
  };
  // The cases run in order and share state. The second TV is refused because the first is still
  // signed in. Phones, tablets and TVs are counted separately.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.device;
    body["username"] = c.login;
    body["password"] = "password1";
    Reply r = call("app-login", body);
    EXPECT_EQ(r.status, c.want);
    if (c.want == 409) {
      EXPECT_EQ(r.body["device_type"], "tv");
      // No device_name was sent, so the TV already signed in is reported as "Tv".
      EXPECT_EQ(r.body["device_name"], "Tv");
      EXPECT_NE(r.body["message"].get<std::string>().find("another TV (Tv). Sign out on that TV"),
                std::string::npos);
    }
  }

  // Switched off, a second phone is fine.
  db().SetSetting("device_limit", "0");
  // A limit of 0 switches the check off.
  EXPECT_NE(signIn("Ann", "password1", phone("phone-0002")), "");
}

TEST_F(SignIn, RegisterIsClosedUnlessAllowed) {
  json complete = {{"name", "Bob"}, {"email", "bob@example.org"}, {"password", "secret1"}};
  Reply r = call("app-register", complete);
  // Registration is refused when allow_register is unset and also when it is "0".
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, json::parse(R"({"ok":false,"error":"REGISTRATION_CLOSED",
    "message":"Accounts are created by the server administrator."})"));
  db().SetSetting("allow_register", "0");
  EXPECT_EQ(call("app-register", complete).status, 403);
  // Only ann exists, so neither attempt created an account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(SignIn, RegisterChecksInputAndAnswers201) {
  db().SetSetting("allow_register", "1");
  const json invalid = json::parse(R"({"ok":false,"error":"INVALID_INPUT",
    "message":"Enter your name, a valid email and a password of at least 6 characters."})");
  struct Case {
    const char* name;
    json body;
  } bad[] = {
      {"blank name", {{"name", "  "}, {"email", "c@example.org"}, {"password", "secret1"}}},
      {"no @", {{"name", "C"}, {"email", "c.example.org"}, {"password", "secret1"}}},
      {"5-byte password", {{"name", "C"}, {"email", "c@example.org"}, {"password", "12345"}}},
      {"73-byte password",
       {{"name", "C"}, {"email", "c@example.org"}, {"password", std::string(73, 'p')}}},
      {"password with a NUL byte",
       {{"name", "C"}, {"email", "c@example.org"}, {"password", std::string("abc\0defg", 8)}}},
      {"empty body", json::object()},
  };
  // Password length is counted in bytes: 5 is too short, 73 is too long, and a NUL byte anywhere
  // is refused.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Reply r = call("app-register", c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, invalid);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

  // 6 bytes (three 2-byte letters) and 72 bytes are both fine.
  Reply r = call("app-register", {{"name", " Cara "}, {"email", " Cara@Example.org "},
                                  {"password", "ééé"}});
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.body["ok"], true);
  json user = r.body["data"]["user"];
  EXPECT_EQ(user["name"], "Cara");
  // The username is the trimmed e-mail as typed, case kept.
  EXPECT_EQ(user["username"], "Cara@Example.org");
  EXPECT_EQ(user["email"], "Cara@Example.org");
  EXPECT_EQ(user["role"], "user");
  std::string token = r.body["data"]["token"];
  EXPECT_EQ(callAs(token, "profile").status, 200);
  // The stored hash starts with the bcrypt $2a$ marker and a cost of 10.
  EXPECT_EQ(text("SELECT substr(password_hash,1,7) FROM users WHERE id=?",
                 {user["id"].get<int64_t>()}),
            "$2a$10$");
  // Logging in with the e-mail in other case and the 6-byte password works.
  EXPECT_NE(signIn("cara@example.org", "ééé"), "");
  // "d@x" passes the e-mail check, which here needs an @, and 72 bytes is the longest password
  // accepted.
  EXPECT_EQ(call("app-register", {{"name", "D"}, {"email", "d@x"}, {"password", std::string(72, 'p')}})
                .status,
            201);

  // The same address in other letter case is taken.
  Reply dup = call("app-register", {{"name", "Other"}, {"email", "CARA@example.ORG"},
                                    {"password", "secret1"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, json::parse(R"({"ok":false,"error":"EMAIL_TAKEN",
    "message":"An account with this email already exists."})"));
}

TEST_F(SignIn, RegisterWithADeviceUnderTheLimit) {
  // allow_register also accepts "true".
  db().SetSetting("allow_register", "true");
  json body = {{"name", "E"},        {"email", "e@example.org"}, {"password", "secret1"},
               {"device_type", "tv"}, {"device_id", "tv-123456"}, {"device_name", "Den"}};
  Reply r = call("app-register", body);
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(text("SELECT device_type||'|'||device_name FROM sessions WHERE token=?",
                 {r.body["data"]["token"].get<std::string>()}),
            "tv|Den");
}

TEST_F(SignIn, DeviceSessionBindsALegacySession) {
  std::string legacy = signIn("Ann", "password1");
  const std::string before =
      text("SELECT device_id||'|'||device_name FROM sessions WHERE token=?", {legacy});
  json want = {{"ok", true}, {"data", {{"token", legacy}, {"upgraded", false}}}};

  // Unusable descriptions are refused.
  Reply bad = callAs(legacy, "device-session", {{"device_type", "phone"}, {"device_id", "short"}});
  // A device id such as "short" is refused with INVALID_DEVICE.
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, json::parse(R"({"ok":false,"error":"INVALID_DEVICE",
    "message":"Missing device information."})"));

  // Another type changes nothing.
  Reply other = callAs(legacy, "device-session", {{"device_type", "tablet"},
                                                  {"device_id", "real-tablet-1"}});
  // The session is a phone, so a tablet description gets 200 but leaves the row as it was.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, want);
  EXPECT_EQ(text("SELECT device_id||'|'||device_name FROM sessions WHERE token=?", {legacy}),
            before);

  // The same type takes the real id and app; the name stays.
  Reply r = callAs(legacy, "device-session", {{"device_type", "phone"},
                                              {"device_id", "real-phone-1"},
                                              {"device_name", "New Name"},
                                              {"app", "TV.App"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);
  // Only device_id and app change: app is stripped to letters and digits and lower-cased, and
  // device_name stays App.
  EXPECT_EQ(text("SELECT device_id||'|'||device_name||'|'||app FROM sessions WHERE token=?",
                 {legacy}),
            "real-phone-1|App|tvapp");
  EXPECT_EQ(callAs(legacy, "profile").status, 200);
}

// A server with two worker threads: failed sign-ins and failed deletions wait out
// their pause on a timer, so while twenty of them wait, another request is
// answered at once.
TEST_F(SignIn, PausesDoNotHoldWorkerThreads) {
  http::ServerOptions opts;
  opts.workerThreads = 2;
  start(opts);
  std::string token = signIn("Ann", "password1");
  ASSERT_NE(token, "");

  // Passwords beyond 72 bytes skip bcrypt, so only the pause is left to wait.
  const std::string tooLong(80, 'x');
  struct Case {
    const char* name;
    std::function<Reply()> failing;
    int status;
  } cases[] = {
      {"sign-in", [&] { return call("app-login", {{"username", "Ann"}, {"password", tooLong}}); },
       401},
      {"account deletion",
       [&] { return callAs(token, "delete-account", {{"password", tooLong}}); }, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This baseline makes only this case's requests count toward the twenty.
    const int before = handled();
    std::atomic<int> answered{0};
    std::vector<std::future<int>> fails;
    for (int i = 0; i < 20; ++i) {
      fails.push_back(std::async(std::launch::async, [&] {
        // Each failing call runs on its own thread and counts its answer once it arrives.
        int status = c.failing().status;
        answered.fetch_add(1);
        return status;
      }));
    }
    // Wait until all twenty handlers have run; their answers are now pending.
    while (handled() - before < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // server-info goes out while the twenty failures are still pending, and with two workers it
    // can be answered only if they are free.
    Reply info = call("server-info", json::object(), {}, "GET");
    // Read right after server-info returns, this counts the failures already answered; fewer than
    // ten shows that most were still waiting out their pause.
    const int answeredBeforeInfo = answered.load();
    EXPECT_EQ(info.status, 200);
    for (auto& f : fails) EXPECT_EQ(f.get(), c.status);
    // Had the workers slept, the last handler would have returned only after the
    // others' answers had gone out; had there been no pause, likewise.
    EXPECT_LT(answeredBeforeInfo, 10);
  }
  // The session is still valid after forty failed attempts, twenty at sign-in and twenty at
  // deletion.
  EXPECT_EQ(callAs(token, "profile").status, 200);
}

}  // namespace
}  // namespace mirvado::accounts_test
