// TV sign-in over real HTTP: codes, polling, confirmation with its limits and
// clean-up, the race of two confirmations, and the /tv page's server side.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "accounts/fixture.h"
#include "api/signing.h"
#include "api/tv.h"

namespace mirvado::accounts_test {
namespace {

// Helpers drive the three TV endpoints. tv() builds a code request, newCode/poll/link call
// tv-code, tv-poll and tv-link, userToken signs a user in from a phone, and tvSessions counts TV
// sessions of one device.
class TvLink : public ServerFixture {
 protected:
  static json tv(const std::string& id = "tv-livingroom-1", const std::string& name = "Living room") {
    return json{{"device_id", id}, {"device_name", name}};
  }
  // Asks for a code; returns data {code, secret, ...}.
  json newCode(const json& body = tv()) {
    Reply r = call("tv-code", body);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return r.body["data"];
  }
  // An empty override sends the code's own secret; any other string replaces it, which is how
  // wrong secrets are sent. The poll endpoint is expected to answer 200 with ok true in every
  // case, so a bad secret shows only in the status text.
  std::string poll(const json& code, const std::string& secretOverride = "") {
    Reply r = call("tv-poll", json{{"code", code["code"]},
                                   {"secret", secretOverride.empty() ? code["secret"].get<std::string>()
                                                                     : secretOverride}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], true);
    // value() yields "" when data has no status, so such a reply fails the caller's comparison
    // instead of throwing.
    return r.body["data"].value("status", "");
  }
  Reply link(const std::string& token, const std::string& code) {
    return callAs(token, "tv-link", json{{"code", code}});
  }
  // Every user gets the password "secret-pw" and a phone device named after them, so two users
  // never share a device.
  std::string userToken(const std::string& name) {
    makeUser(name, "secret-pw");
    return signIn(name, "secret-pw", phone("phone-of-" + name));
  }
  int64_t tvSessions(const std::string& deviceID = "tv-livingroom-1") {
    return count("SELECT COUNT(*) FROM sessions WHERE device_type='tv' AND device_id=?", {deviceID});
  }
};

// Out of 3000 draws, more than 2900 must be distinct. This allows a few collisions among a million
// possible codes while rejecting a narrow generator. All ten first digits must appear, which fails
// if codes lose leading zeros.
TEST(TvCodes, DrawsAreSixDigitsAndSpread) {
  std::set<std::string> seen;
  std::set<char> leading;
  for (int i = 0; i < 3000; ++i) {
    std::string c = api::newCode();
    ASSERT_EQ(c.size(), 6u) << c;
    ASSERT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
    seen.insert(c);
    leading.insert(c[0]);
  }
  EXPECT_GT(seen.size(), 2900u);
  EXPECT_EQ(leading.size(), 10u) << "leading zeros are kept, every first digit occurs";
}

// normCode keeps ASCII digits only and stops at six. "12 34-56" and "1234567890" both give
// "123456", and Arabic-Indic digits give "". htmlEscape must replace &, ", ', < and > in one pass.
TEST(TvCodes, NormaliseAndEscape) {
  struct {
    const char* in;
    const char* code;
  } codes[] = {{"123456", "123456"}, {"12 34-56", "123456"}, {"1234567890", "123456"},
               {"12a3", "123"},      {"", ""},               {"٣٤٥٦٧٨", ""}};
  for (const auto& c : codes) EXPECT_EQ(api::normCode(c.in), c.code) << c.in;
  EXPECT_EQ(api::htmlEscape(R"(Tom & "Jerry's" <Box>)"),
            "Tom &amp; &quot;Jerry&#39;s&quot; &lt;Box&gt;");
  EXPECT_EQ(api::htmlEscape("&amp;"), "&amp;amp;") << "one pass, never re-examined";
}

TEST_F(TvLink, WholeExchange) {
  // The request claims device_type "phone", yet tvSessions later finds one session of type tv, so
  // the stored type does not follow the client's field.
  json c = newCode(json{{"device_id", "tv-livingroom-1"}, {"device_type", "phone"},
                        {"device_name", "Living room"}});
  EXPECT_EQ(c["expires_in"], 600);
  // The secret is 64 characters, and the link URL points at the fixture server's /tv page with the
  // code.
  EXPECT_EQ(c["secret"].get<std::string>().size(), 64u);
  EXPECT_EQ(c["url"], url("/tv?code=" + c["code"].get<std::string>()));
  EXPECT_EQ(poll(c), "pending");

  std::string phone = userToken("ann");
  Reply l = link(phone, c["code"]);
  ASSERT_EQ(l.status, 200) << l.raw.body;
  EXPECT_EQ(l.body, (json{{"ok", true},
                          {"message", "Your TV is now signed in."},
                          {"data", {{"device_name", "Living room"}}}}));

  // After confirmation, the poll carries the session token and a user object of exactly five
  // fields.
  Reply p = call("tv-poll", json{{"code", c["code"]}, {"secret", c["secret"]}});
  ASSERT_EQ(p.body["data"]["status"], "approved") << p.raw.body;
  std::string token = p.body["data"]["token"];
  EXPECT_EQ(p.body["data"]["user"]["username"], "ann");
  EXPECT_EQ(p.body["data"]["user"].size(), 5u);
  EXPECT_EQ(poll(c), "expired") << "approved is answered once";

  Reply me = callAs(token, "profile");
  EXPECT_EQ(me.status, 200) << "the TV's token is a real session";
  EXPECT_EQ(tvSessions(), 1);
  // The TV session's app column must read as empty.
  EXPECT_EQ(text("SELECT app FROM sessions WHERE token=?", {token}), "");
}

// Four bodies are refused with 422 INVALID_DEVICE: no device_id, a short one, one of symbols, and
// a number. X-Forwarded-Proto: https must switch the returned url to https.
TEST_F(TvLink, RefusedCodeRequestsAndTlsUrl) {
  struct {
    json body;
  } bad[] = {{json::object()}, {json{{"device_id", "short"}}}, {json{{"device_id", "a!b@c#d$e%"}}},
             {json{{"device_id", 1234567}}}};
  for (const auto& b : bad) {
    Reply r = call("tv-code", b.body);
    EXPECT_EQ(r.status, 422) << b.body.dump();
    EXPECT_EQ(r.body["error"], "INVALID_DEVICE");
  }
  Reply r = call("tv-code", tv(), {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(r.body["data"]["url"].get<std::string>().rfind("https://", 0), 0u);
}

// A second code for the same device_id voids the first: confirming the first gives 404
// INVALID_CODE and polling it gives expired. A code for another device leaves the second pending.
TEST_F(TvLink, NewCodeOfTheSameTvVoidsTheOldOne) {
  json first = newCode();
  json second = newCode();
  std::string phone = userToken("bob");
  Reply l = link(phone, first["code"]);
  EXPECT_EQ(l.status, 404);
  EXPECT_EQ(l.body["error"], "INVALID_CODE");
  EXPECT_EQ(poll(first), "expired");
  EXPECT_EQ(poll(second), "pending");
  newCode(tv("another-tv-1234"));
  EXPECT_EQ(poll(second), "pending") << "another TV's request leaves this code alone";
}

TEST_F(TvLink, SecretsAndCodeForms) {
  json c = newCode();
  std::string code = c["code"], secret = c["secret"];
  // Sixty-four zeros have the right length but the wrong value, and they read as expired.
  EXPECT_EQ(poll(c, std::string(64, '0')), "expired") << "wrong secret never reads pending";
  std::string upper = secret;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The upper-cased secret still polls pending, so the secret compares without case. A
  // 63-character prefix or a missing secret reads as expired.
  EXPECT_EQ(poll(c, upper), "pending");
  EXPECT_EQ(poll(c, secret.substr(0, 63)), "expired");
  Reply none = call("tv-poll", json{{"code", code}});
  EXPECT_EQ(none.body["data"]["status"], "expired");

  std::string phone = userToken("cy");
  // For code "123456" this sends "12 34-5699". Normalising drops the separators and stops at six
  // digits, so it confirms the same code.
  std::string spaced = code.substr(0, 2) + " " + code.substr(2, 2) + "-" + code.substr(4) + "99";
  EXPECT_EQ(link(phone, spaced).status, 200);
  // "12 34" normalises to four digits, which is malformed rather than wrong, hence 422 and not
  // 404.
  Reply malformed = link(phone, "12 34");
  EXPECT_EQ(malformed.status, 422);
  EXPECT_EQ(malformed.body["message"], "Enter the 6-digit code shown on your TV.");
}

TEST_F(TvLink, ExpiryBoundaries) {
  std::string phone = userToken("dee");
  int64_t now = api::unixNow();
  // An unconfirmed code at its expiry second still polls pending and can be confirmed.
  json atEdge = newCode(tv("edge-tv-0001"));
  // One second ahead of now, the code still counts as live.
  exec("UPDATE tv_links SET expires_at=? WHERE code=?", {now + 1, atEdge["code"].get<std::string>()});
  EXPECT_EQ(poll(atEdge), "pending");
  EXPECT_EQ(link(phone, atEdge["code"]).status, 200);
  // Confirmed, then past its expiry: still collected.
  exec("UPDATE tv_links SET expires_at=? WHERE code=?", {now - 100, atEdge["code"].get<std::string>()});
  Reply p = call("tv-poll", json{{"code", atEdge["code"]}, {"secret", atEdge["secret"]}});
  EXPECT_EQ(p.body["data"]["status"], "approved");

  json past = newCode(tv("past-tv-0001"));
  // One second in the past, the code is dead. Linking it gives 404 and writes exactly one
  // link_fails row.
  exec("UPDATE tv_links SET expires_at=? WHERE code=?", {now - 1, past["code"].get<std::string>()});
  EXPECT_EQ(poll(past), "expired");
  EXPECT_EQ(link(phone, past["code"]).status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM link_fails"), 1);
}

// A repeat by the same account is 200 with the same message and no second session. Another account
// gets 409 without a failure row. An empty code is 422, and no token is 401.
TEST_F(TvLink, ConfirmingTwiceAndByAnotherAccount) {
  json c = newCode();
  std::string ann = userToken("ann"), bob = userToken("bob");
  EXPECT_EQ(link(ann, c["code"]).status, 200);
  Reply again = link(ann, c["code"]);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["message"], "Your TV is now signed in.");
  EXPECT_EQ(tvSessions(), 1);
  Reply other = link(bob, c["code"]);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["message"], "This code has already been used.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM link_fails"), 0);
  EXPECT_EQ(link(ann, "").status, 422);
  EXPECT_EQ(call("tv-link", json{{"code", c["code"]}}).status, 401);
}

// Ten wrong codes, each a 404, block the account: the eleventh attempt gets 429 even with a valid
// code. The wrong code avoids c's own value: "000000", unless c is "000000".
TEST_F(TvLink, TenWrongCodesBlockTheAccount) {
  std::string ann = userToken("ann"), bob = userToken("bob");
  json c = newCode();
  json used = newCode(tv("used-tv-00001"));
  ASSERT_EQ(link(bob, used["code"]).status, 200);
  // Neither malformed codes nor codes used by another account count.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(link(ann, "12").status, 422);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(link(ann, used["code"]).status, 409);
  std::string wrong = c["code"] == "000000" ? "000001" : "000000";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(link(ann, wrong).status, 404) << i;
  Reply blocked = link(ann, c["code"]);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body["error"], "TOO_MANY_ATTEMPTS");
  // The refused attempt leaves the code untouched, so it stays pending for another account.
  EXPECT_EQ(poll(c), "pending");
  EXPECT_EQ(link(bob, c["code"]).status, 200) << "the limit is per account";

  // The failures age out of the window, and with them the block.
  exec("UPDATE link_fails SET at=at-601");
  json fresh = newCode(tv("fresh-tv-0001"));
  EXPECT_EQ(link(ann, fresh["code"]).status, 200);
}

TEST_F(TvLink, DeviceLimitKeepsTheCodePending) {
  // With a device limit of 1, the second TV is refused with 409 DEVICE_IN_USE, and its code stays
  // pending rather than being consumed.
  exec("INSERT INTO settings(key,value) VALUES('device_limit','1')");
  std::string ann = userToken("ann");
  json first = newCode(tv("first-tv-0001"));
  ASSERT_EQ(link(ann, first["code"]).status, 200);
  json second = newCode(tv("second-tv-001"));
  Reply r = link(ann, second["code"]);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "DEVICE_IN_USE");
  EXPECT_EQ(poll(second), "pending");
}

// Three links: '111111' unconfirmed and '222222' confirmed, both expired 3601 s ago, and '333333'
// expired 3000 s ago. Asking for a new code must delete the first two and keep the third. Of the
// 51 failure rows, only the one 10 s old survives; the other fifty are 700 to 749 s old.
TEST_F(TvLink, OldRowsAreRemoved) {
  int64_t now = api::unixNow();
  exec("INSERT INTO tv_links(code,secret,device_id,expires_at) VALUES('111111','s','old-tv-00001',?)",
       {now - 3601});
  exec("INSERT INTO tv_links(code,secret,device_id,user_id,token,expires_at) "
       "VALUES('222222','s','old-tv-00002',1,'t',?)",
       {now - 3601});
  exec("INSERT INTO tv_links(code,secret,device_id,expires_at) VALUES('333333','s','old-tv-00003',?)",
       {now - 3000});
  for (int i = 0; i < 50; ++i) exec("INSERT INTO link_fails(user_id,at) VALUES(1,?)", {now - 700 - i});
  exec("INSERT INTO link_fails(user_id,at) VALUES(1,?)", {now - 10});
  newCode();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tv_links WHERE code IN ('111111','222222')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tv_links WHERE code='333333'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM link_fails"), 1);
}

// Several accounts confirm one code at the same moment, many times over: exactly
// one wins each time and the TV ends up with exactly one session. The handler is
// called directly so that the confirmations really overlap.
TEST_F(TvLink, SimultaneousConfirmationsMakeOneSession) {
  // Six accounts race over 30 rounds, each round with a fresh device id, so every round starts
  // with no session.
  constexpr int kAccounts = 6;
  std::vector<api::User> users;
  for (int i = 0; i < kAccounts; ++i) {
    auto u = api::userByID(ctx(), makeUser("racer" + std::to_string(i), "secret-pw"));
    ASSERT_TRUE(u);
    users.push_back(*u);
  }
  for (int round = 0; round < 30; ++round) {
    std::string id = "race-tv-" + std::to_string(1000 + round);
    json c = newCode(tv(id));
    // One Request is shared by every thread and only read by the handler.
    http::Request req;
    req.method = "POST";
    req.body = json{{"code", c["code"]}}.dump();
    std::vector<int> status(kAccounts);
    std::vector<std::thread> all;
    // A spin barrier: each thread counts itself in, then busy-waits until all six have arrived, so
    // the handler calls start as close together as possible.
    std::atomic<int> ready{0};
    for (int i = 0; i < kAccounts; ++i) {
      all.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kAccounts) {
        }
        http::Response w;
        api::hTvLink(ctx(), w, req, users[i]);
        status[i] = w.status;
      });
    }
    for (auto& t : all) t.join();
    // Exactly one 200 and five 409s per round, and the code still polls approved for its single
    // session.
    EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1) << "round " << round;
    EXPECT_EQ(std::count(status.begin(), status.end(), 409), kAccounts - 1) << "round " << round;
    EXPECT_EQ(tvSessions(id), 1) << "round " << round;
    Reply p = call("tv-poll", json{{"code", c["code"]}, {"secret", c["secret"]}});
    EXPECT_EQ(p.body["data"]["status"], "approved");
  }
}

// The stored name contains a quote, tags, double quotes and an ampersand. It must appear escaped,
// with no raw <b> and no leftover {{NAME}} placeholder. A POST also gets the page, while "/tv/"
// with a trailing slash is 404.
TEST_F(TvLink, PageCarriesTheEscapedServerName) {
  exec("INSERT INTO settings(key,value) VALUES('server_name',?)", {R"(Bob's <b>"Den"</b> & Co)"});
  auto page = testing::httpGet(url("/tv?code=123456"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Bob&#39;s &lt;b&gt;&quot;Den&quot;&lt;/b&gt; &amp; Co · enter the 6-digit"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("{{NAME}}"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  auto post = testing::httpRequest("POST", url("/tv"), "x");
  EXPECT_EQ(post.status, 200) << "every method gets the page";
  EXPECT_EQ(testing::httpGet(url("/tv/")).status, 404);
}

}  // namespace
}  // namespace mirvado::accounts_test
