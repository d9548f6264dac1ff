// Resolving a request to its signed-in account over HTTP: the bearer header and
// the admin cookie fallback, the activity refresh, disabled and deleted accounts.
#include <algorithm>
#include <cctype>

#include "accounts/fixture.h"

namespace mirvado::accounts_test {
namespace {

// Checks how a request is tied to a signed-in account: the bearer Authorization header, the mvs
// cookie as a fallback, how often a session's last_seen and ip are rewritten, and the refusal of
// disabled accounts. The fixture creates one account and signs it in from a phone, keeping the
// 64-character token that each test sends. The tests then change the sessions or users rows
// directly and call the profile endpoint to see the result, or call each guarded endpoint with no
// session at all.
class Sessions : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    userID = makeUser("ann", "password1");
    token = signIn("ann", "password1", phone("phone-0001"));
    // The header cases below build their 63- and 65-character variants from this length.
    ASSERT_EQ(token.size(), 64u);
  }
  int64_t userID = 0;
  std::string token;
};

// Upper-cases through unsigned char, because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST_F(Sessions, BearerHeaderAndCookieFallback) {
  const std::string unknown = kUnknownToken;
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::string> cookie;
    int want;
  } cases[] = {
      {"plain bearer", "Bearer " + token, {}, 200},
      {"lower-case word, upper-case digits", "bearer " + upper(token), {}, 200},
      {"tab and surrounding blanks", "  BEARER\t" + token + "  ", {}, 200},
      {"no header", {}, {}, 401},
      {"63 digits", "Bearer " + token.substr(1), {}, 401},
      {"65 digits", "Bearer " + token + "a", {}, 401},
      {"other word", "Token " + token, {}, 401},
      {"no blank after the word", "Bearer" + token, {}, 401},
      {"non-hex digit", "Bearer " + token.substr(1) + "g", {}, 401},
      {"unknown token", "Bearer " + unknown, {}, 401},
      {"cookie alone", {}, token, 200},
      {"malformed header falls back to the cookie", "Bearer " + token.substr(1), token, 200},
      {"wrong word falls back to the cookie", "Token " + token, token, 200},
      {"well-formed unknown header does not fall back", "Bearer " + unknown, token, 401},
      {"cookie of another length is ignored", {}, token + "0", 401},
      {"unknown 64-character cookie", {}, unknown, 401},
      {"cookie is not lower-cased", {}, upper(token), 401},
  };
  // The header word matches in any case and may be followed by blanks or a tab, and the header
  // token's hex digits match in any case. Only a missing, malformed or wrongly named header lets
  // the cookie be tried; a well-formed header with an unknown token is final. The cookie must be
  // exactly 64 characters and keeps its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    if (c.authorization) h.emplace_back("Authorization", *c.authorization);
    // The session cookie comes after another cookie, so it has to be found by its name within the
    // list.
    if (c.cookie) h.emplace_back("Cookie", "theme=dark; mvs=" + *c.cookie);
    Reply r = call("profile", json::object(), h);
    EXPECT_EQ(r.status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(r.body["data"]["username"], "ann");
    } else {
      EXPECT_EQ(r.body, json::parse(R"({"ok":false,"error":"INVALID_SESSION",
        "message":"You are signed out on this device. Please sign in again."})"));
    }
  }
}

TEST_F(Sessions, ActivityIsRefreshedAtMostEveryFiveMinutes) {
  // A session last seen long ago gets the time and the caller's address.
  exec("UPDATE sessions SET last_seen='2001-02-03 04:05:06', ip='old' WHERE token=?", {token});
  ASSERT_EQ(callAs(token, "profile", {}, {{"X-Forwarded-For", " 203.0.113.9, 10.0.0.1"}}).status,
            200);
  // The first address in X-Forwarded-For is taken, and its leading blank is trimmed.
  EXPECT_EQ(text("SELECT ip FROM sessions WHERE token=?", {token}), "203.0.113.9");
  // last_seen is now the current time, to within a minute.
  EXPECT_EQ(count("SELECT strftime('%s','now') - strftime('%s', last_seen) < 60 FROM sessions "
                  "WHERE token=?",
                {token}),
            1);

  // Used again within five minutes: nothing is written.
  exec("UPDATE sessions SET ip='kept' WHERE token=?", {token});
  // This call is within five minutes of the refresh, so the row is untouched and the new address
  // does not replace ip.
  ASSERT_EQ(callAs(token, "profile", {}, {{"CF-Connecting-IP", "198.51.100.1"}}).status, 200);
  EXPECT_EQ(text("SELECT ip FROM sessions WHERE token=?", {token}), "kept");

  // An unreadable time counts as old.
  exec("UPDATE sessions SET last_seen='yesterday' WHERE token=?", {token});
  ASSERT_EQ(callAs(token, "profile", {}, {{"CF-Connecting-IP", "198.51.100.1"}}).status, 200);
  // CF-Connecting-IP supplies the address when it is the only one given.
  EXPECT_EQ(text("SELECT ip FROM sessions WHERE token=?", {token}), "198.51.100.1");
}

TEST_F(Sessions, DisabledAccountIsRefusedUntilEnabledAgain) {
  exec("UPDATE users SET disabled=1 WHERE id=?", {userID});
  // The disabled account is refused, but its session row is kept, so enabling it again restores
  // access without a new sign-in.
  EXPECT_EQ(callAs(token, "profile").status, 401);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token=?", {token}), 1);
  exec("UPDATE users SET disabled=0 WHERE id=?", {userID});
  EXPECT_EQ(callAs(token, "profile").status, 200);
}

TEST_F(Sessions, EveryGuardedAccountEndpointNeedsASession) {
  for (const char* name : {"profile", "devices", "profiles", "device-session", "delete-account"}) {
    SCOPED_TRACE(name);
    // A password is sent so that the refusal can only come from the missing session.
    Reply r = call(name, json{{"password", "password1"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["error"], "INVALID_SESSION");
  }
  // No account was removed, not even by delete-account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

}  // namespace
}  // namespace mirvado::accounts_test
