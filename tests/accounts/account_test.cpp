// The account endpoints over HTTP: server information, the password notice, the
// profile, device management, sign-out and account deletion, and what they do
// when the database refuses a write.
#include "accounts/fixture.h"

namespace mirvado::accounts_test {
namespace {

// Before each test, makes the user "ann" with an e-mail and a display name and signs her in from
// one phone. It keeps her id and bearer token for the tests below.
class Account : public ServerFixture {
 protected:
  // The assertion stops the test when app-login refused Ann, because signIn returns "" on any
  // non-200 answer and every test here calls endpoints with this token.
  void SetUp() override {
    ServerFixture::SetUp();
    annID = makeUser("ann", "password1", "user", "ann@example.org", "Ann A");
    token = signIn("ann", "password1", phone("phone-0001", "Ann's Phone"));
    ASSERT_NE(token, "");
  }
  // Reads the session's row id through count, which returns the first column of the first row as
  // an integer. It gives -1 when no row matches, so a missing session shows up as -1 rather than
  // as a failure.
  int64_t sessionID(const std::string& tok) {
    return count("SELECT id FROM sessions WHERE token=?", {tok});
  }
  // Stays 0 if makeUser could not create the account.
  int64_t annID = 0;
  std::string token;
};

// With no settings stored, the name is "MIRVADO Server", support is empty and registration is off.
// The "web" address is built from the request's scheme and Host header.
TEST_F(Account, ServerInfo) {
  // The ".php" form here and the bare name below reach the same endpoint.
  Reply r = call("server-info.php", json::object(), {{"Host", "media.local:8096"}}, "GET");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"ok", true},
                          {"data",
                           {{"server", "mirvado"},
                            {"api", 2},
                            {"name", "MIRVADO Server"},
                            {"version", "1.1.0"},
                            {"web", "http://media.local:8096"},
                            {"support", ""},
                            {"register", false},
                            {"personal", true},
                            {"music", true}}}}));

  // After the settings change, name and support follow them, "TRUE" in capitals turns registration
  // on, and the forwarded protocol "HTTPS" gives a lower-case https scheme.
  db().SetSetting("server_name", "Den");
  db().SetSetting("support_email", "help@den");
  db().SetSetting("allow_register", "TRUE");
  r = call("server-info", json::object(), {{"Host", "den"}, {"X-Forwarded-Proto", "HTTPS"}}, "GET");
  EXPECT_EQ(r.body["data"]["name"], "Den");
  EXPECT_EQ(r.body["data"]["support"], "help@den");
  EXPECT_EQ(r.body["data"]["register"], true);
  EXPECT_EQ(r.body["data"]["web"], "https://den");
}

// The message embeds the current server_name setting, so changing the setting changes the notice.
TEST_F(Account, ForgotPasswordNamesTheServer) {
  db().SetSetting("server_name", "Family Media");
  Reply r = call("forgot-password", {{"email", "ann@example.org"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"ok", true},
                          {"message", "Ask the administrator of Family Media to reset your "
                                      "password."}}));
}

TEST_F(Account, Profile) {
  Reply r = callAs(token, "profile");
  ASSERT_EQ(r.status, 200);
  json d = r.body["data"];
  EXPECT_EQ(d["id"], annID);
  EXPECT_EQ(d["name"], "Ann A");
  EXPECT_EQ(d["username"], "ann");
  EXPECT_EQ(d["email"], "ann@example.org");
  EXPECT_EQ(d["role"], "user");
  EXPECT_EQ(d["status"], "active");
  EXPECT_EQ(d["is_active"], true);
  // joined_at and last_login are compared with the stored column text, so the answer carries the
  // stored values unchanged.
  EXPECT_EQ(d["joined_at"], text("SELECT created_at FROM users WHERE id=?", {annID}));
  EXPECT_EQ(d["last_login"], text("SELECT last_login FROM users WHERE id=?", {annID}));
  EXPECT_TRUE(d["expires_at"].is_null());
  EXPECT_EQ(d["plan"], (json{{"id", 0}, {"name", "MIRVADO Server"},
                             {"description", "Personal media server"}}));
  // Exactly eleven fields, so any added or dropped field fails here.
  EXPECT_EQ(d.size(), 11u);

  // An account that never signed in (its session made elsewhere) shows null.
  int64_t bob = makeUser("bob", "password1");
  // Bob's session is inserted straight into the table instead of through app-login. His last_login
  // is therefore never written, and the profile must report it as null.
  const std::string bobToken(64, 'b');
  exec("INSERT INTO sessions(user_id,device_type,device_id,token) VALUES(?,?,?,?)",
       {bob, "web", "browser-1", bobToken});
  EXPECT_TRUE(callAs(bobToken, "profile").body["data"]["last_login"].is_null());
}

TEST_F(Account, DevicesListsAppSessionsAndMarksTheCurrentOne) {
  // No device_name is sent, so the listed name is the default for the type ("Tablet").
  std::string tablet = signIn("ann", "password1",
                              json{{"device_type", "tablet"}, {"device_id", "tablet-0001"}});
  // A web session for Ann that the list must leave out, as the comment on the size check states.
  exec("INSERT INTO sessions(user_id,device_type,device_id,token) VALUES(?,?,?,?)",
       {annID, "web", "browser-1", std::string(64, 'a')});
  // Gives the tablet a known last_seen so the test can check it is reported exactly as stored.
  exec("UPDATE sessions SET last_seen='2020-01-01 00:00:00' WHERE token=?", {tablet});

  Reply r = callAs(token, "devices", json::object(), {});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["website"], false);
  EXPECT_EQ(r.body["data"]["limits"], (json{{"phone", 1}, {"tablet", 1}, {"tv", 1}}));
  json list = r.body["data"]["devices"];
  ASSERT_EQ(list.size(), 2u);  // the web session is not listed
  // The current session is identified by its row id, and the token itself is not one of the
  // fields.
  EXPECT_EQ(list[0], (json{{"id", sessionID(token)},
                           {"type", "phone"},
                           {"name", "Ann's Phone"},
                           {"signed_in", text("SELECT created_at FROM sessions WHERE token=?", {token})},
                           {"last_seen", text("SELECT last_seen FROM sessions WHERE token=?", {token})},
                           {"current", true}}));
  EXPECT_EQ(list[1]["type"], "tablet");
  EXPECT_EQ(list[1]["name"], "Tablet");
  EXPECT_EQ(list[1]["current"], false);
  EXPECT_EQ(list[1]["last_seen"], "2020-01-01 00:00:00");
  // Searches the raw text rather than the parsed fields, so neither token may appear anywhere in
  // the answer.
  EXPECT_EQ(r.raw.body.find(token), std::string::npos);
  EXPECT_EQ(r.raw.body.find(tablet), std::string::npos);
}

// Bob's session, Ann's web session, her tablet and her TV are set up so that each removal rule has
// its own target.
TEST_F(Account, DevicesRemovalRules) {
  int64_t bob = makeUser("bob", "password1");
  std::string bobs = signIn("bob", "password1");
  const std::string webToken(64, 'a');
  exec("INSERT INTO sessions(user_id,device_type,device_id,token) VALUES(?,?,?,?)",
       {annID, "web", "browser-1", webToken});
  std::string tablet = signIn("ann", "password1",
                              json{{"device_type", "tablet"}, {"device_id", "tablet-0001"}});
  std::string tv = signIn("ann", "password1", json{{"device_type", "tv"}, {"device_id", "tv-00001"}});

  // Each case sends "remove" with a session id, then checks whether the session with the target
  // token still exists.
  struct Case {
    const char* name;
    std::string method;
    json remove;
    std::string target;  // the session asked for
    bool removed;
  } cases[] = {
      {"another account's session", "POST", sessionID(bobs), bobs, false},
      {"own web session", "POST", sessionID(webToken), webToken, false},
      {"a GET does not remove", "GET", sessionID(tablet), tablet, false},
      {"id as a number", "POST", sessionID(tablet), tablet, true},
      {"id as text", "POST", std::to_string(sessionID(tv)), tv, true},
  };
  // The cases share one database and run in order. The GET on the tablet must come before the case
  // that removes the tablet by number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // send is used directly so the method can be GET. It carries only the bearer header, with no
    // Content-Type.
    Reply r = send(c.method, "devices", json{{"remove", c.remove}}.dump(),
                   {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token=?", {c.target}), c.removed ? 0 : 1);
    // Every answer, refused removals included, leaves web sessions out of the list.
    for (const auto& d : r.body["data"]["devices"]) EXPECT_NE(d["type"], "web");
  }
  // Bob's token still signs him in, so Ann's attempt did not touch his session.
  EXPECT_EQ(callAs(bobs, "profile").body["data"]["id"], bob);

  // The caller may remove its own session; it is signed out by it.
  Reply self = callAs(token, "devices", {{"remove", sessionID(token)}});
  EXPECT_EQ(self.status, 200);
  // The phone is removed now and the tablet and TV were removed in the cases. The web session
  // still exists but is not listed, so the list is empty.
  EXPECT_EQ(self.body["data"]["devices"], json::array());
  EXPECT_EQ(callAs(token, "profile").status, 401);
}

// Every case gets the same 200 "Signed out." answer, whether or not a session ended.
TEST_F(Account, Logout) {
  const json signedOut = {{"ok", true}, {"message", "Signed out."}};
  std::string tablet = signIn("ann", "password1",
                              json{{"device_type", "tablet"}, {"device_id", "tablet-0001"}});
  // An empty ended means the number of sessions must stay the same.
  struct Case {
    const char* name;
    HeaderList headers;
    std::string ended;  // the session that must be gone afterwards, "" for none
  } cases[] = {
      {"without a token", {}, ""},
      {"unknown token", {{"Authorization", "Bearer " + kUnknownToken}}, ""},
      {"the admin cookie is not read", {{"Cookie", "mvs=" + tablet}}, ""},
      {"another device's token", {{"Authorization", "Bearer " + tablet}}, tablet},
      {"own token", {{"Authorization", "bearer " + token}}, token},
  };
  // The cases run in order, so the tablet's token is ended before Ann's own. The lower-case
  // "bearer" scheme is accepted for her token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t before = count("SELECT COUNT(*) FROM sessions");
    Reply r = call("logout.php", json::object(), c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, signedOut);
    // Exactly one session goes when a token is ended, and none otherwise.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), before - (c.ended.empty() ? 0 : 1));
    if (!c.ended.empty()) {
      EXPECT_EQ(callAs(c.ended, "profile").status, 401);
    }
  }
}

// The password is checked before the last-administrator rule. The only administrator with a wrong
// password gets WRONG_PASSWORD, and a missing password counts as wrong.
TEST_F(Account, DeleteAccountErrorOrder) {
  const json wrong = json::parse(
      R"({"ok":false,"error":"WRONG_PASSWORD","message":"The password is not correct."})");
  const json lastAdmin = json::parse(R"({"ok":false,"error":"LAST_ADMIN",
    "message":"The only administrator cannot be deleted. Create another administrator first."})");
  // Ann's role is "user", so boss is the only administrator.
  int64_t boss = makeUser("boss", "bosspass1", "admin");
  std::string bossToken = signIn("boss", "bosspass1");

  struct Case {
    const char* name;
    std::string token;
    json body;
    int status;
    json answer;
  } cases[] = {
      {"wrong password", token, {{"password", "password2"}}, 403, wrong},
      {"no password", token, json::object(), 403, wrong},
      {"only administrator, wrong password", bossToken, {{"password", "nope"}}, 403, wrong},
      {"only administrator, right password", bossToken, {{"password", "bosspass1"}}, 403,
       lastAdmin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = callAs(c.token, "delete-account", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // All four refusals left both accounts in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id IN (?,?)", {annID, boss}), 2);

  // With a second administrator the first may go.
  makeUser("boss2", "bosspass2", "admin");
  // Once boss2 exists, boss is no longer the only administrator and his deletion succeeds.
  Reply r = callAs(bossToken, "delete-account", {{"password", "bosspass1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id=?", {boss}), 0);
}

TEST_F(Account, DeleteAccountTakesEverythingOfTheAccount) {
  int64_t bob = makeUser("bob", "password1");
  exec("INSERT INTO profiles(user_id,name) VALUES(?,?)", {annID, "Kid"});
  // Ann and Bob get identical progress rows, so the deletion must select by user and not by item.
  exec("INSERT INTO progress(user_id,profile_id,item_id,position) VALUES(?,0,1,10)", {annID});
  exec("INSERT INTO progress(user_id,profile_id,item_id,position) VALUES(?,0,1,10)", {bob});
  // A second session for Ann, kept so the test can check that deletion ends all her sessions, not
  // just the calling one.
  std::string second = signIn("ann", "password1");

  Reply r = callAs(token, "delete-account", {{"password", "password1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"ok", true}, {"message", "Your account has been deleted."}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id=?", {annID}), 0);
  for (const char* table : {"sessions", "profiles", "progress"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id=?", {annID}), 0);
  }
  // Bob's identical progress row survives Ann's deletion.
  EXPECT_EQ(count("SELECT COUNT(*) FROM progress WHERE user_id=?", {bob}), 1);
  EXPECT_EQ(callAs(second, "profile").status, 401);
}

// Writes refused by the database (a trigger stands in for a full disk or a
// broken file): the answer says so, and nothing the user had is lost.
TEST_F(Account, RefusedWritesAreReportedAndLoseNothing) {
  const json serverError = json::parse(
      R"({"ok":false,"error":"SERVER_ERROR","message":"Something went wrong on the server."})");

  // Signing in again on the same phone: the old session survives a failed insert.
  exec("CREATE TRIGGER no_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(FAIL,'full'); END");
  // The phone id and name from SetUp make this a second sign-in on the same device.
  json body = phone("phone-0001", "Ann's Phone");
  body["username"] = "ann";
  body["password"] = "password1";
  Reply r = call("app-login", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, serverError);
  // Checked with the token from SetUp, which must still be valid after the refused insert.
  EXPECT_EQ(callAs(token, "profile").status, 200);
  // Each trigger is dropped before the next is made, so only one kind of write fails at a time.
  exec("DROP TRIGGER no_sessions");

  exec("CREATE TRIGGER no_deletes BEFORE DELETE ON users BEGIN SELECT RAISE(FAIL,'full'); END");
  r = callAs(token, "delete-account", {{"password", "password1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, serverError);
  // The token still works after the refused delete, so the account's sessions were kept along with
  // the user row.
  EXPECT_EQ(callAs(token, "profile").status, 200);
  exec("DROP TRIGGER no_deletes");

  exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(FAIL,'x'); END");
  r = callAs(token, "logout");
  // Sign-out reports the refused delete as a server error instead of answering "Signed out.".
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, serverError);
  exec("DROP TRIGGER keep_sessions");

  // The last trigger is not dropped, since TearDown removes the whole folder with the database.
  exec("CREATE TRIGGER no_profiles BEFORE INSERT ON profiles BEGIN SELECT RAISE(FAIL,'x'); END");
  r = callAs(token, "profiles", {{"action", "create"}, {"name", "Kid"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, serverError);
}

}  // namespace
}  // namespace mirvado::accounts_test
