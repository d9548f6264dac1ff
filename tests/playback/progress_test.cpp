// watch-progress and sync over real HTTP with a real database: what is stored for
// which body, per account and profile, and that the later report wins.
#include <thread>

#include "playback/media.h"

namespace mirvado::playback_test {
namespace {

class ProgressTest : public PlaybackFixture {
 protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    if (HasFatalFailure()) return;
    user_ = makeUser("viewer", "secret1");
    // token_ is the bearer token that callAs sends for this account.
    token_ = signIn("viewer", "secret1", phone("phone-1"));
    ASSERT_FALSE(token_.empty());
  }

  // The stored rows as "profile/item/position/duration" lines, in key order.
  std::string rows() {
    std::string out;
    auto r = db().query(
        "SELECT profile_id,item_id,position,duration FROM progress WHERE user_id=? "
        "ORDER BY profile_id,item_id",
        {user_}, [&](const store::Row& row) {
          // nlohmann::json prints a whole double with a trailing .0, so 100 shows as 100.0 and
          // 12.5 as 12.5, as the expected strings are written.
          out += std::to_string(row.i64(0)) + "/" + std::to_string(row.i64(1)) + "/" +
                 json(row.f64(2)).dump() + "/" + json(row.f64(3)).dump() + "\n";
        });
    // A failed query is recorded without stopping the test.
    EXPECT_TRUE(r);
    return out;
  }

  void expectOk(const accounts_test::Reply& r) {
    EXPECT_EQ(r.status, 200);
    // Every call in these tests expects 200 with exactly {"ok":true}, even when nothing is stored.
    EXPECT_EQ(r.body, json({{"ok", true}}));
  }

  int64_t user_ = 0;
  std::string token_;
};

TEST_F(ProgressTest, WatchProgressBodies) {
  struct Case {
    const char* name;
    json body;
    std::string stored;  // rows afterwards ("" for none)
  };
  // Profile 0 is used when no X-Profile-Id is sent. The expected rows show the rules: a negative,
  // NaN, infinite or too large position or duration is stored as 0, an id that is not a positive
  // whole number stores nothing, and an unknown item is still stored.
  const Case cases[] = {
      {"id as text", {{"id", "42"}, {"position", 12.5}, {"duration", 100}}, "0/42/12.5/100.0\n"},
      {"id as number", {{"id", 42}, {"position", 12.5}, {"duration", 100}}, "0/42/12.5/100.0\n"},
      {"no duration stores 0", {{"id", 42}, {"position", 3}}, "0/42/3.0/0.0\n"},
      {"negative position stores 0", {{"id", 42}, {"position", -8}, {"duration", 60}}, "0/42/0.0/60.0\n"},
      {"id 0", {{"id", 0}, {"position", 1}}, ""},
      {"negative id", {{"id", -42}, {"position", 1}}, ""},
      {"fractional id", {{"id", 4.5}, {"position", 1}}, ""},
      {"no id", {{"position", 1}}, ""},
      {"NaN and infinity as text", {{"id", 42}, {"position", "NaN"}, {"duration", "inf"}}, "0/42/0.0/0.0\n"},
      {"huge numbers", {{"id", 42}, {"position", 1e300}, {"duration", "1e999"}}, "0/42/0.0/0.0\n"},
      {"unknown item is stored all the same", {{"id", 987654}, {"position", 1}}, "0/987654/1.0/0.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first lets rows() show only what this case stored.
    exec("DELETE FROM progress");
    expectOk(callAs(token_, "watch-progress", c.body));
    EXPECT_EQ(rows(), c.stored);
  }
  // A body that is not JSON at all.
  exec("DELETE FROM progress");
  // A form-encoded body is still answered 200 but stores no row.
  auto r = send("POST", "watch-progress", "id=42&position=5", {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(rows(), "");
}

TEST_F(ProgressTest, SyncBodies) {
  auto progress = [](json payload) { return json{{"operation", "progress"}, {"payload", payload}}; };
  struct Case {
    const char* name;
    json body;
    std::string stored;
  };
  // Milliseconds become seconds: 500 and 900 are stored as 0.5 and 0.9. The item id is the key's
  // last number, so episode-7-13 stores item 13 and a bare 42 stores item 42.
  const Case cases[] = {
      {"movie key in milliseconds",
       progress({{"media_key", "movie-42"}, {"position_ms", 500}, {"duration_ms", 900}}), "0/42/0.5/0.9\n"},
      {"episode key", progress({{"media_key", "episode-7-13"}, {"position_ms", 1000}}), "0/13/1.0/0.0\n"},
      {"bare id", progress({{"media_key", "42"}, {"position_ms", 0}}), "0/42/0.0/0.0\n"},
      {"negative position stores nothing", progress({{"media_key", "movie-42"}, {"position_ms", -1}}), ""},
      {"key without an id", progress({{"media_key", "movie-"}, {"position_ms", 1}}), ""},
      {"other operation",
       json{{"operation", "watched"}, {"payload", {{"media_key", "movie-42"}, {"position_ms", 1}}}}, ""},
      {"payload not an object", json{{"operation", "progress"}, {"payload", "movie-42"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM progress");
    expectOk(callAs(token_, "sync", c.body));
    EXPECT_EQ(rows(), c.stored);
  }
}

TEST_F(ProgressTest, ProfilesKeepTheirOwnRowsAndTheLaterReportWins) {
  exec("INSERT INTO profiles(user_id,name) VALUES(?, 'Kid')", {user_});
  const std::string kid = std::to_string(count("SELECT MAX(id) FROM profiles"));
  const int64_t other = makeUser("other", "secret2");
  exec("INSERT INTO profiles(user_id,name) VALUES(?, 'Theirs')", {other});
  // kid is the viewer's second profile; foreign belongs to another account.
  const std::string foreign = std::to_string(count("SELECT MAX(id) FROM profiles"));

  expectOk(callAs(token_, "watch-progress", {{"id", 5}, {"position", 10}, {"duration", 100}}));
  expectOk(callAs(token_, "watch-progress", {{"id", 5}, {"position", 20}, {"duration", 100}},
                  {{"X-Profile-Id", kid}}));
  // Another account's profile id counts as the main profile.
  expectOk(callAs(token_, "watch-progress", {{"id", 6}, {"position", 1}}, {{"X-Profile-Id", foreign}}));
  // Rows sort by profile, then item: the main profile holds item 5 and the foreign-profile report
  // for item 6, while kid keeps its own item 5 at 20.0.
  EXPECT_EQ(rows(), "0/5/10.0/100.0\n0/6/1.0/0.0\n" + kid + "/5/20.0/100.0\n");

  const std::string first = text("SELECT updated_at FROM progress WHERE profile_id=0 AND item_id=5");
  EXPECT_EQ(first.size(), 23u) << first;  // YYYY-MM-DD HH:MM:SS.SSS
  // The pause makes the next updated_at differ at least in its milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  expectOk(callAs(token_, "sync", {{"operation", "progress"},
                                   {"payload", {{"media_key", "movie-5"}, {"position_ms", 30000}}}}));
  // The sync report replaces the main profile's item 5: 30000 ms becomes 30.0, and with no
  // duration_ms the duration drops from 100.0 to 0.0; kid's row is untouched.
  EXPECT_EQ(rows(), "0/5/30.0/0.0\n0/6/1.0/0.0\n" + kid + "/5/20.0/100.0\n");
  const std::string second = text("SELECT updated_at FROM progress WHERE profile_id=0 AND item_id=5");
  // Plain string comparison works because the fixed-width format sorts like time.
  EXPECT_GT(second, first) << "milliseconds order reports within one second";
  // None of the reports above left a negative value.
  EXPECT_EQ(count("SELECT COUNT(*) FROM progress WHERE position<0 OR duration<0"), 0);
}

TEST_F(ProgressTest, NeedsASignedInUser) {
  for (const char* name : {"watch-progress", "sync"}) {
    SCOPED_TRACE(name);
    // call sends no token; the same id and position body goes to both endpoints.
    auto r = call(name, {{"id", 5}, {"position", 1}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["error"], "INVALID_SESSION");
  }
  EXPECT_EQ(rows(), "");
}

}  // namespace
}  // namespace mirvado::playback_test
