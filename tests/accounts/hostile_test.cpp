// Hostile and heavy traffic at the account endpoints over HTTP: bodies nested far
// deeper than anything an endpoint reads, and storms of requests that need bcrypt
// against a hashing pool that is full.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "accounts/fixture.h"
#include "support/wait.h"

namespace mirvado::accounts_test {
namespace {

using testing::eventually;

const json kBusy = json::parse(
    R"({"ok":false,"error":"SERVER_BUSY","message":"The server is busy. Please try again in a moment."})");

// `depth` arrays (or objects) around a number, as JSON text.
std::string deep(size_t depth, bool objects = false) {
  std::string s;
  s.reserve(depth * 6 + 1);
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  s.append(depth, objects ? '}' : ']');
  return s;
}


class Hostile : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    annID = makeUser("ann", "password1", "user", "ann@example.org", "Ann A");
    token = signIn("ann", "password1", phone("phone-0001"));
    ASSERT_NE(token, "");
  }
  Reply raw(const std::string& name, const std::string& body, bool signedIn) {
    HeaderList headers{{"Content-Type", "application/json"}};
    if (signedIn) headers.emplace_back("Authorization", "Bearer " + token);
    return send("POST", name, body, headers);
  }
  int64_t annID = 0;
  std::string token;
};

// Each read field of each endpoint, nested 300 000 deep (and once far past the
// body limit too): the body reads as an empty one, the endpoint gives the answer
// it gives to an empty body, and the server goes on.
TEST_F(Hostile, DeeplyNestedFieldsReadAsAnEmptyBody) {
  db().SetSetting("allow_register", "1");
  const std::string d = deep(300000);
  struct Case {
    const char* name;
    const char* endpoint;
    std::string body;
    bool signedIn;
    int status;
    std::string error;  // "" for a success envelope
  } cases[] = {
      {"sign-in username", "app-login", R"({"username":)" + d + R"(,"password":"password1"})",
       false, 401, "INVALID_CREDENTIALS"},
      {"sign-in username of objects", "app-login",
       R"({"username":)" + deep(300000, true) + R"(,"password":"password1"})", false, 401,
       "INVALID_CREDENTIALS"},
      {"sign-in e-mail", "app-login", R"({"email":)" + d + R"(,"password":"password1"})", false,
       401, "INVALID_CREDENTIALS"},
      {"sign-in password", "app-login", R"({"username":"ann","password":)" + d + "}", false, 401,
       "INVALID_CREDENTIALS"},
      {"sign-in device type", "app-login",
       R"({"username":"ann","password":"password1","device_type":)" + d + "}", false, 401,
       "INVALID_CREDENTIALS"},
      {"sign-in device id, body past the size limit", "app-login",
       R"({"username":"ann","password":"password1","device_id":)" + deep(3000000) + "}", false, 401,
       "INVALID_CREDENTIALS"},
      {"registration name", "app-register",
       R"({"name":)" + d + R"(,"email":"bo@example.org","password":"password1"})", false, 422,
       "INVALID_INPUT"},
      {"registration app id", "app-register",
       R"({"name":"Bo","email":"bo@example.org","password":"password1","app":)" + d + "}", false,
       422, "INVALID_INPUT"},
      {"profile name", "profiles", R"({"action":"create","name":)" + d + "}", true, 200, ""},
      {"profile kids flag", "profiles", R"({"action":"create","name":"Kid","kids":)" + d + "}",
       true, 200, ""},
      {"device removal", "devices", R"({"remove":)" + d + "}", true, 200, ""},
      {"device session", "device-session", R"({"device_type":"phone","device_id":)" + d + "}", true,
       422, "INVALID_DEVICE"},
      {"account deletion password", "delete-account", R"({"password":)" + d + "}", true, 403,
       "WRONG_PASSWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = raw(c.endpoint, c.body, c.signedIn);
    EXPECT_EQ(r.status, c.status) << r.raw.error;
    if (c.error.empty())
      EXPECT_EQ(r.body["ok"], true);
    else
      EXPECT_EQ(r.body["error"], c.error);
    EXPECT_EQ(call("server-info", json::object(), {}, "GET").status, 200);
  }
  // Nothing was created or removed on the way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id=?", {annID}), 1);
  EXPECT_EQ(callAs(token, "profile").status, 200);
}

// One hashing thread with room for two jobs: while a job holds the thread, one
// sign-in may wait behind it and every further one is refused at once. Nothing
// hangs, other requests are answered meanwhile, and no two hashes ever run at once.
TEST_F(Hostile, SignInStormAgainstAFullPoolIsRefusedAtOnce) {
  restartWithPool(1, 2);
  api::HashPool& pool = *app().Hashing;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return pool.call([&] {
      gate.wait_for(std::chrono::seconds(60));  // bounded: a failed test never hangs
      return 0;
    });
  });
  ASSERT_TRUE(eventually([&] { return pool.running() == 1; }));

  constexpr int kStorm = 20;
  std::atomic<int> busy{0};
  std::vector<std::future<Reply>> storm;
  for (int i = 0; i < kStorm; ++i) {
    storm.push_back(std::async(std::launch::async, [&] {
      Reply r = call("app-login", {{"username", "ann"}, {"password", "not-the-password"}});
      if (r.status == 503) busy.fetch_add(1);
      return r;
    }));
  }
  // All but the one that found room are answered while the holder still runs.
  ASSERT_TRUE(eventually([&] { return busy.load() == kStorm - 1; })) << busy.load();
  EXPECT_EQ(pool.admitted(), 2u);
  EXPECT_EQ(call("server-info", json::object(), {}, "GET").status, 200);

  release.set_value();
  EXPECT_EQ(holder.get(), 0);
  int refused = 0, wrong = 0;
  for (auto& f : storm) {
    Reply r = f.get();
    if (r.status == 503) {
      ++refused;
      EXPECT_EQ(r.body, kBusy);
    } else {
      ++wrong;
      EXPECT_EQ(r.status, 401) << r.raw.error;
    }
  }
  EXPECT_EQ(refused, kStorm - 1);
  EXPECT_EQ(wrong, 1);
  EXPECT_EQ(pool.peakRunning(), 1u);
  EXPECT_EQ(pool.admitted(), 0u);
  EXPECT_NE(signIn("ann", "password1"), "");
}

// Every use of bcrypt goes through the pool: with the pool full, each of them is
// refused with SERVER_BUSY and changes nothing; work without bcrypt goes on.
TEST_F(Hostile, EveryPasswordUseIsRefusedWhileThePoolIsFull) {
  db().SetSetting("allow_register", "1");
  restartWithPool(1, 2);
  api::HashPool& pool = *app().Hashing;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::future<std::optional<int>>> holders;
  for (int i = 0; i < 2; ++i)
    holders.push_back(std::async(std::launch::async, [&] {
      return pool.call([&] {
        gate.wait_for(std::chrono::seconds(60));  // bounded: a failed test never hangs
        return 0;
      });
    }));
  ASSERT_TRUE(eventually([&] { return pool.admitted() == 2; }));

  const std::string tooLong(80, 'x');
  struct Case {
    const char* name;
    std::function<Reply()> request;
    int status;
  } cases[] = {
      {"sign-in, right password",
       [&] {
         return call("app-login", {{"username", "ann"}, {"password", "password1"}});
       },
       503},
      {"sign-in, wrong password",
       [&] {
         return call("app-login", {{"username", "ann"}, {"password", "password2"}});
       },
       503},
      {"sign-in, unknown login",
       [&] {
         return call("app-login", {{"username", "nobody"}, {"password", "password1"}});
       },
       503},
      {"registration",
       [&] {
         return call("app-register",
                     {{"name", "Bo"}, {"email", "bo@example.org"}, {"password", "password1"}});
       },
       503},
      {"account deletion",
       [&] {
         return callAs(token, "delete-account", {{"password", "password1"}});
       },
       503},
      {"sign-in, password bcrypt cannot take",
       [&] {
         return call("app-login", {{"username", "ann"}, {"password", tooLong}});
       },
       401},
      {"signed-in request", [&] { return callAs(token, "profile"); }, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.request();
    EXPECT_EQ(r.status, c.status) << r.raw.error;
    if (c.status == 503) {
      EXPECT_EQ(r.body, kBusy);
      EXPECT_EQ(r.raw.header("Retry-After"), "1");
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id=?", {annID}), 1);

  release.set_value();
  for (auto& h : holders) EXPECT_EQ(h.get(), 0);
  EXPECT_EQ(
      call("app-register", {{"name", "Bo"}, {"email", "bo@example.org"}, {"password", "password1"}})
          .status,
      201);
  EXPECT_EQ(callAs(token, "delete-account", {{"password", "password1"}}).status, 200);
}

// Many sign-ins at once on a pool of two threads: each is answered (signed in or
// told to retry) and at most two hashes ever run at the same moment.
TEST_F(Hostile, HashingNeverRunsWiderThanThePool) {
  restartWithPool(2, 4);
  std::vector<std::future<int>> all;
  for (int i = 0; i < 40; ++i)
    all.push_back(std::async(std::launch::async, [&] {
      return call("app-login", {{"username", "ann"}, {"password", "password1"}}).status;
    }));
  int ok = 0, busy = 0;
  for (auto& f : all) {
    int s = f.get();
    ok += s == 200;
    busy += s == 503;
  }
  EXPECT_EQ(ok + busy, 40);
  EXPECT_GE(ok, 1);
  EXPECT_LE(app().Hashing->peakRunning(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id=?", {annID}), 1 + ok);
}

}  // namespace
}  // namespace mirvado::accounts_test
