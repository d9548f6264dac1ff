// Users and devices administration over HTTP: creation, edits, deletion, the
// rule that an enabled administrator always remains (also under racing
// requests), and the device list.
#include <atomic>
#include <thread>
#include <vector>

#include "admin/fixture.h"

namespace mirvado::admin_test {
namespace {

// Fixture with a signed-in administrator "root"; rootID holds its id, read through count(), which
// returns the single integer that a query yields.
class Users : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    token = setUp("root", "secret1");
    rootID = count("SELECT id FROM users WHERE username='root'");
  }
  Reply users(const json& body) { return as(token, "POST", "users", body); }
  // Returns the first entry whose username matches, or a JSON null when there is none, so callers
  // check is_null() before relying on it.
  json find(const json& list, const std::string& username) {
    for (const auto& u : list)
      if (u["username"] == username) return u;
    return nullptr;
  }
  std::string token;
  int64_t rootID = 0;
};

TEST_F(Users, Create) {
  // The cases share one database in order, so "taken in other case" collides with "ann" from
  // "plain": usernames compare without regard to case. Any role other than exactly "admin" gives
  // "user", and an id that is 0, negative or text creates a user instead of editing one. Passwords
  // must be 6 to 72 bytes: 5 and 73 bytes are refused, and 7200 is 100 times 72.
  struct Case {
    const char* name;
    json body;
    int status;
    const char* error;
    const char* message;
    const char* wantName;
    const char* wantRole;
  } cases[] = {
      {"plain",
       {{"username", " ann "}, {"password", "secret1"}},
       200,
       nullptr,
       nullptr,
       "ann",
       "user"},
      {"Admin is not admin",
       {{"username", "bob"},
        {"password", "secret1"},
        {"role", "Admin"},
        {"name", " Bob B "},
        {"email", " b@x.org "}},
       200,
       nullptr,
       nullptr,
       "Bob B",
       "user"},
      {"admin",
       {{"username", "cat"}, {"password", "secret1"}, {"role", "admin"}, {"id", 0}},
       200,
       nullptr,
       nullptr,
       "cat",
       "admin"},
      {"negative id creates",
       {{"username", "dan"}, {"password", "secret1"}, {"id", -4}},
       200,
       nullptr,
       nullptr,
       "dan",
       "user"},
      {"text id creates",
       {{"username", "eve"}, {"password", "secret1"}, {"id", "x"}},
       200,
       nullptr,
       nullptr,
       "eve",
       "user"},
      {"taken in other case",
       {{"username", "ANN"}, {"password", "secret1"}},
       409,
       "USERNAME_TAKEN",
       "This username is already used.",
       nullptr,
       nullptr},
      {"no username",
       {{"password", "secret1"}},
       422,
       "INVALID_INPUT",
       "Choose a username and a password of at least 6 characters.",
       nullptr,
       nullptr},
      {"five bytes",
       {{"username", "fay"}, {"password", "12345"}},
       422,
       "INVALID_INPUT",
       "Choose a username and a password of at least 6 characters.",
       nullptr,
       nullptr},
      {"73 bytes",
       {{"username", "fay"}, {"password", std::string(73, 'a')}},
       422,
       "INVALID_INPUT",
       "Choose a username and a password of at least 6 characters.",
       nullptr,
       nullptr},
      {"100x the bcrypt limit",
       {{"username", "fay"}, {"password", std::string(7200, 'a')}},
       422,
       "INVALID_INPUT",
       "Choose a username and a password of at least 6 characters.",
       nullptr,
       nullptr},
      {"id 0 without input",
       {{"id", 0}},
       422,
       "INVALID_INPUT",
       "Choose a username and a password of at least 6 characters.",
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused request must not add a row, so the count is taken before each request.
    const int64_t before = count("SELECT COUNT(*) FROM users");
    Reply r = users(c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (c.error) {
      EXPECT_EQ(r.body["error"], c.error);
      EXPECT_EQ(r.body["message"], c.message);
      EXPECT_EQ(count("SELECT COUNT(*) FROM users"), before);
      continue;
    }
    // The expected username is the one sent with its spaces trimmed at both ends, so " ann "
    // becomes "ann".
    std::string username = c.body["username"].get<std::string>();
    username.erase(0, username.find_first_not_of(' '));
    username.erase(username.find_last_not_of(' ') + 1);
    json u = find(r.body["data"], username);
    ASSERT_FALSE(u.is_null());
    // name falls back to the username when none is sent ("cat"), and a sent name is trimmed (" Bob
    // B " becomes "Bob B").
    EXPECT_EQ(u["name"], c.wantName);
    EXPECT_EQ(u["role"], c.wantRole);
    EXPECT_EQ(u["disabled"], false);
    EXPECT_EQ(u["devices"], 0);
    EXPECT_EQ(u["last_login"], "");
    EXPECT_FALSE(u["created_at"].get<std::string>().empty());
    // The user list never exposes the password hash.
    EXPECT_FALSE(u.contains("password_hash"));
    // Each new account can sign in at once with its password; a 64-character token marks success.
    EXPECT_EQ(signIn(u["username"].get<std::string>(), "secret1").size(), 64u);
  }
  // The email is stored trimmed.
  EXPECT_EQ(find(as(token, "GET", "users").body["data"], "bob")["email"], "b@x.org");
  // No user row is left without a password hash, whichever case created it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE password_hash IS NULL OR "
                  "password_hash=''"),
            0);
}

TEST_F(Users, EditPasswordRoleDisabled) {
  // ann signs in once from a phone and once from the web, and only the phone counts as a device in
  // the user list.
  const int64_t ann = makeUser("ann", "secret1");
  const std::string annPhone = signIn("ann", "secret1", phone("phone-0001"));
  const std::string annWeb = signIn(
      "ann", "secret1",
      json{{"device_type", "web"}, {"device_id", "web-0000001"}, {"device_name", "Browser"}});
  ASSERT_EQ(annWeb.size(), 64u);
  EXPECT_EQ(find(as(token, "GET", "users").body["data"], "ann")["devices"], 1);

  // Only disabled true or the text "1" disables; false and the text "true" enable. role changes
  // only on exactly "admin" or "user", so "Admin" leaves the current role. Each expected state is
  // the one left by all earlier cases, and a refused request keeps it, together with any role or
  // disabled value sent alongside.
  struct Case {
    const char* name;
    json body;
    int status;
    const char* error;
    const char* wantRole;
    bool wantDisabled;
  } cases[] = {
      {"only disabled", {{"disabled", true}}, 200, nullptr, "user", true},
      {"disabled false", {{"disabled", false}}, 200, nullptr, "user", false},
      {"disabled 1", {{"disabled", "1"}}, 200, nullptr, "user", true},
      {"disabled text true enables", {{"disabled", "true"}}, 200, nullptr, "user", false},
      {"role admin", {{"role", "admin"}}, 200, nullptr, "admin", false},
      {"role Admin leaves it", {{"role", "Admin"}}, 200, nullptr, "admin", false},
      {"role user", {{"role", "user"}, {"disabled", nullptr}}, 200, nullptr, "user", false},
      {"five-byte password changes nothing",
       {{"password", "12345"}, {"role", "admin"}, {"disabled", true}},
       422,
       "INVALID_INPUT",
       "user",
       false},
      {"73-byte password changes nothing",
       {{"password", std::string(73, 'z')}, {"role", "admin"}},
       422,
       "INVALID_INPUT",
       "user",
       false},
      {"10x the bcrypt limit",
       {{"password", std::string(720, 'z')}},
       422,
       "INVALID_INPUT",
       "user",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    // The id is added to each body so that every case edits ann instead of creating a user.
    body["id"] = ann;
    Reply r = users(body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (c.error) {
      EXPECT_EQ(r.body["error"], c.error);
      // An edit reports a shorter message than a create, and the password rule is checked before
      // anything is written.
      EXPECT_EQ(r.body["message"], "The password needs at least 6 characters.");
    }
    EXPECT_EQ(text("SELECT role FROM users WHERE id=?", {ann}), c.wantRole);
    EXPECT_EQ(count("SELECT disabled FROM users WHERE id=?", {ann}), c.wantDisabled ? 1 : 0);
  }

  // A reset signs the apps out and keeps the browser sessions.
  Reply reset = users({{"id", std::to_string(ann)}, {"password", "newpass1"}});
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(find(reset.body["data"], "ann")["devices"], 0);
  // The phone session row is deleted, while the web session row stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token=?", {annPhone}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token=?", {annWeb}), 1);
  // signIn returns "" when the sign-in is refused, so the old password no longer works.
  EXPECT_EQ(signIn("ann", "secret1"), "");
  EXPECT_EQ(signIn("ann", "newpass1").size(), 64u);
  // An edit of an id that does not exist changes nothing.
  Reply ghost = users({{"id", 99999}, {"password", "newpass2"}, {"role", "admin"}});
  EXPECT_EQ(ghost.status, 200);
  // The unknown id got a 200 but wrote nothing: root is still the only admin, because ann was
  // demoted to "user" by the earlier cases.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role='admin'"), 1);
}

TEST_F(Users, AnEnabledAdministratorAlwaysRemains) {
  // ann is a plain user, so root stays the only enabled administrator for the whole table.
  const int64_t user = makeUser("ann", "secret1");
  // After every case exactly one enabled admin must remain. Deleting a plain user, an unknown id,
  // or with no id at all replies 200.
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    json body;
    int status;
    const char* message;
  } cases[] = {
      {"demote the only admin",
       "POST",
       "users",
       {{"id", rootID}, {"role", "user"}},
       403,
       "The only administrator cannot be demoted or disabled."},
      {"disable the only admin",
       "POST",
       "users",
       {{"id", rootID}, {"disabled", true}},
       403,
       "The only administrator cannot be demoted or disabled."},
      {"password with a refused demotion",
       "POST",
       "users",
       {{"id", rootID}, {"password", "another1"}, {"role", "user"}},
       403,
       "The only administrator cannot be demoted or disabled."},
      {"delete the only admin", "DELETE", "users?id=" + std::to_string(rootID), json::object(), 403,
       "The only administrator cannot be deleted."},
      {"delete a user", "DELETE", "users?id=" + std::to_string(user), json::object(), 200, nullptr},
      {"delete nobody", "DELETE", "users?id=424242", json::object(), 200, nullptr},
      {"delete without id", "DELETE", "users", json::object(), 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = as(token, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (c.message) {
      EXPECT_EQ(r.body["error"], "LAST_ADMIN");
      EXPECT_EQ(r.body["message"], c.message);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role='admin' AND disabled=0"), 1);
  }
  // The refused request changed nothing, not even the password sent with it.
  EXPECT_EQ(adminLogin("root", "secret1").size(), 64u);

  // A disabled administrator does not count: the enabled one stays protected.
  const int64_t off = makeUser("off", "secret1", "admin");
  // off is disabled directly in the database, making it an admin row that does not count toward
  // the rule.
  exec("UPDATE users SET disabled=1 WHERE id=?", {off});
  EXPECT_EQ(as(token, "DELETE", "users?id=" + std::to_string(rootID)).status, 403);
  EXPECT_EQ(as(token, "DELETE", "users?id=" + std::to_string(off)).status, 200);

  // With a second enabled administrator either may go, the caller included, and
  // the caller's browser session goes with the account.
  makeUser("two", "secret1", "admin");
  const std::string two = adminLogin("two", "secret1");
  Reply self = as(token, "DELETE", "users?id=" + std::to_string(rootID));
  EXPECT_EQ(self.status, 200);
  EXPECT_EQ(as(token, "GET", "users").status, 401);
  EXPECT_EQ(as(two, "GET", "users").status, 200);
}

// Eight admins each target the next one in a ring, and (i + round) % 3 rotates the action over
// three rounds; in round 1, for example, thread 0 disables adm1 and thread 2 demotes adm3.
TEST_F(Users, RacingChangesLeaveAnEnabledAdministrator) {
  constexpr int kAdmins = 8;
  // Every seeded admin reuses root's stored hash, so all of them sign in with "secret1" without
  // hashing again.
  const std::string hash = text("SELECT password_hash FROM users WHERE id=?", {rootID});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Clearing the table also removes root, so the fixture token is not used again in this test.
    exec("DELETE FROM users");
    std::vector<int64_t> ids;
    std::vector<std::string> tokens;
    for (int i = 0; i < kAdmins; ++i) {
      const std::string name = "adm" + std::to_string(i);
      exec("INSERT INTO users(name,username,password_hash,role) VALUES(?,?,?,'admin')",
           {name, name, hash});
      // Each id is read back by username, since the insert does not return one.
      ids.push_back(count("SELECT id FROM users WHERE username=?", {name}));
      tokens.push_back(adminLogin(name, "secret1"));
    }
    // Every administrator at once demotes, disables or deletes the next one.
    std::atomic<bool> go{false};
    std::atomic<int> refused{0}, late{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kAdmins; ++i) {
      // Threads spin until go is set, so the eight requests start as close together as possible.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const int64_t target = ids[(i + 1) % kAdmins];
        Reply r;
        switch ((i + round) % 3) {
          case 0:
            r = as(tokens[i], "POST", "users", {{"id", target}, {"role", "user"}});
            break;
          case 1:
            r = as(tokens[i], "POST", "users", {{"id", target}, {"disabled", true}});
            break;
          default:
            r = as(tokens[i], "DELETE", "users?id=" + std::to_string(target));
            break;
        }
        // 403 counts refusals by the last-admin rule; 401 counts callers whose own account had
        // already been changed by another thread.
        if (r.status == 403) refused.fetch_add(1);
        if (r.status == 401) late.fetch_add(1);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    const int64_t left = count("SELECT COUNT(*) FROM users WHERE role='admin' AND disabled=0");
    EXPECT_GE(left, 1);
    // A caller removed before its own request was served is turned away by the
    // guard (401) and its target stays; when nobody was, seven changes won and
    // exactly the last one was refused.
    if (late.load() == 0) {
      EXPECT_EQ(left, 1);
      EXPECT_EQ(refused.load(), 1);
    }
  }
}

TEST_F(Users, TwoAdministratorsDemotingEachOtherAtOnce) {
  // root and other are the two enabled administrators, and each round restores both before the
  // race.
  const int64_t other = makeUser("other", "secret1", "admin");
  const std::string otherToken = adminLogin("other", "secret1");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // This UPDATE has no WHERE clause, so it resets every user row, which here means only root and
    // other.
    exec("UPDATE users SET role='admin', disabled=0");
    std::atomic<bool> go{false};
    Reply a, b;
    std::thread ta([&] {
      while (!go) std::this_thread::yield();
      a = as(token, "POST", "users", {{"id", other}, {"role", "user"}});
    });
    std::thread tb([&] {
      while (!go) std::this_thread::yield();
      b = as(otherToken, "POST", "users", {{"id", rootID}, {"role", "user"}});
    });
    go = true;
    ta.join();
    tb.join();
    // Whichever request lands first, exactly one enabled admin is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role='admin' AND disabled=0"), 1);
    // A request whose caller was already demoted is refused by the guard (401);
    // otherwise the second writer is refused by the rule (403). Never both 200.
    EXPECT_FALSE(a.status == 200 && b.status == 200);
  }
}

// token2 is a second web session for root, used to show that web sessions are hidden from the
// device list yet can be removed.
TEST_F(Users, Devices) {
  const std::string token2 = adminLogin("root", "secret1");
  // No app devices exist yet, because both of root's sessions are web sessions.
  EXPECT_EQ(as(token, "GET", "devices").body["data"], json::array());
  // The display name "Ann Smith" is what device rows report as "user".
  const int64_t ann = makeUser("ann", "secret1", "user", "", "Ann Smith");
  signIn("ann", "secret1", phone("phone-0001", "Pixel"));
  signIn("ann", "secret1",
         json{{"device_type", "tv"},
              {"device_id", "tv-00000001"},
              {"device_name", "Lounge"},
              {"app", "tvapp"}});
  // Pixel's last_seen is moved far into the past, so it lists after the TV: devices are ordered by
  // last_seen, newest first.
  exec(
      "UPDATE sessions SET last_seen='2000-01-01 00:00:00' WHERE "
      "device_name='Pixel'");
  Reply r = as(token, "GET", "devices");
  ASSERT_EQ(r.body["data"].size(), 2u);
  const json& tv = r.body["data"][0];
  EXPECT_EQ(tv["type"], "tv");
  EXPECT_EQ(tv["name"], "Lounge");
  EXPECT_EQ(tv["app"], "tvapp");
  EXPECT_EQ(tv["user"], "Ann Smith");
  // Sessions created through the test client record 127.0.0.1.
  EXPECT_EQ(tv["ip"], "127.0.0.1");
  for (const char* k : {"id", "signed_in", "last_seen"}) EXPECT_TRUE(tv.contains(k)) << k;
  EXPECT_EQ(r.body["data"][1]["name"], "Pixel");
  EXPECT_EQ(find(as(token, "GET", "users").body["data"], "ann")["devices"], 2);
  (void)ann;

  // A web session is never listed, yet DELETE with its id removes it.
  const int64_t webID = count("SELECT id FROM sessions WHERE token=?", {token2});
  // The DELETE replies with the device list, which still holds 2 entries, and token2 is refused
  // afterwards.
  Reply gone = as(token, "DELETE", "devices?id=" + std::to_string(webID));
  EXPECT_EQ(gone.body["data"].size(), 2u);
  EXPECT_EQ(as(token2, "GET", "devices").status, 401);
  // A missing, non-numeric or zero id deletes nothing and still returns the list.
  for (const char* q : {"", "?id=x", "?id=0"})
    EXPECT_EQ(as(token, "DELETE", std::string("devices") + q).body["data"].size(), 2u) << q;
  // tv refers into r's body, which is still alive here, so its id can still be read.
  const int64_t tvID = tv["id"];
  EXPECT_EQ(as(token, "DELETE", "devices?id=" + std::to_string(tvID)).body["data"].size(), 1u);
}

}  // namespace
}  // namespace mirvado::admin_test
