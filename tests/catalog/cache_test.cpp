// The answer cache of the browsing endpoints: its memory bound far past the
// budget, its generation rule, and — against a real database — that a kept
// answer is byte for byte what a fresh build gives after every kind of change an
// answer depends on (a write, the profile, the host, the day). Also the plan of
// the recently-added row and the draw of details suggestions.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "api/answer_cache.h"
#include "api/catalog.h"
#include "api/envelope.h"
#include "api/profiles.h"
#include "catalog/fixture.h"

namespace mirvado::catalog_test {
namespace {

using api::AnswerCache;
using api::CachedAnswer;

// The cost of an answer grows with the size of its text, so n sets how much of the budget an entry
// takes.
CachedAnswer text(size_t n, char fill = 'x') {
  CachedAnswer a;
  a.Text.assign(n, fill);
  return a;
}

// --- the cache on its own -------------------------------------------------------

TEST(AnswerCacheTest, StaysWithinItsBudgetFarPastIt) {
  constexpr size_t kBudget = 64 * 1024;
  AnswerCache cache(kBudget);
  size_t offered = 0;
  // 1000 times the budget in entries of varied sizes.
  for (int i = 0; offered < 1000 * kBudget; ++i) {
    // Sizes run from 100 to 6099 bytes: i=1 gives 100 + 7919 % 6000 = 2019, and i=2 gives 100 +
    // 15838 % 6000 = 3938.
    const size_t n = 100 + (i * 7919) % 6000;
    offered += n;
    cache.put("k" + std::to_string(i), 1, 1, text(n));
    // The bound is checked after every put, not only at the end, so a moment over budget also
    // fails.
    ASSERT_LE(cache.bytes(), kBudget) << "after entry " << i;
  }
  // Eviction must remove only as much as is needed: many entries stay, and more than half the
  // budget stays in use.
  EXPECT_GT(cache.entries(), 5u);  // the budget is used, not emptied
  EXPECT_GT(cache.bytes(), kBudget / 2);
}

TEST(AnswerCacheTest, DropsLeastRecentlyUsedFirst) {
  // The budget holds exactly four such entries, so a fifth forces exactly one eviction.
  const size_t one = AnswerCache::cost("k0", text(1000));
  AnswerCache cache(one * 4);
  for (int i = 0; i < 4; ++i) cache.put("k" + std::to_string(i), 1, 1, text(1000));
  ASSERT_EQ(cache.entries(), 4u);
  // A hit counts as use and moves k0 to the front of the recency order.
  ASSERT_TRUE(cache.get("k0", 1));  // k0 is now the most recent; k1 the oldest
  // Room is needed for one entry, so only k1, the least recently used, is dropped.
  cache.put("k4", 1, 1, text(1000));
  EXPECT_TRUE(cache.get("k0", 1));
  EXPECT_FALSE(cache.get("k1", 1));
  EXPECT_TRUE(cache.get("k4", 1));
}

TEST(AnswerCacheTest, ValueLargerThanTheBudgetIsNotKept) {
  AnswerCache cache(4096);
  cache.put("small", 1, 1, text(100));
  // Even a text exactly the size of the budget is refused, and because "small" survives, the
  // refusal evicts nothing.
  for (size_t n : {size_t{4096}, size_t{4096 * 1000}}) {
    cache.put("huge", 1, 1, text(n));
    EXPECT_FALSE(cache.get("huge", 1)) << n;
  }
  EXPECT_TRUE(cache.get("small", 1));  // nothing was evicted for it
}

// put takes the generation the answer was built at and the one current when it is stored; get
// takes the reader's generation. In these cases the answer is served only when all three agree: if
// a write moves the number anywhere in between, or the reader's number is older, the answer is not
// served.
TEST(AnswerCacheTest, GenerationRules) {
  struct Case {
    const char* name;
    uint64_t builtAt, currentAtPut, readAt;
    bool served;
  } cases[] = {
      {"same generation", 7, 7, 7, true},
      {"a write finished while building", 7, 8, 8, false},
      {"a write finished after keeping it", 7, 7, 8, false},
      {"reader with an older number", 7, 7, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerCache cache;
    cache.put("k", c.builtAt, c.currentAtPut, text(10));
    EXPECT_EQ(cache.get("k", c.readAt) != nullptr, c.served);
  }
}

// Meeting a stale entry removes it, and returns both the count and the bytes to zero.
TEST(AnswerCacheTest, StaleEntryIsDroppedWhenMet) {
  AnswerCache cache;
  cache.put("k", 1, 1, text(500));
  ASSERT_EQ(cache.entries(), 1u);
  EXPECT_FALSE(cache.get("k", 2));
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// An answer built at an older generation does not replace a newer kept one, while a newer build
// does replace it. A replacement is counted once in bytes, not added to the old entry.
TEST(AnswerCacheTest, OlderBuildDoesNotReplaceNewer) {
  AnswerCache cache;
  cache.put("k", 5, 5, text(10, 'n'));
  cache.put("k", 4, 4, text(10, 'o'));  // a slow request that began before a write
  auto hit = cache.get("k", 5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Text, std::string(10, 'n'));
  cache.put("k", 6, 6, text(10, 'z'));
  hit = cache.get("k", 6);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Text, std::string(10, 'z'));
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.bytes(), AnswerCache::cost("k", text(10)));
}

// Each field is encoded so that a key is unambiguous, whatever the field contents: "a"+"bc" and
// "ab"+"c" give different keys.
TEST(AnswerCacheTest, KeyFieldsCannotRunIntoEachOther) {
  auto key = [](std::initializer_list<std::string_view> fields) {
    std::string k;
    for (auto f : fields) api::keyField(k, f);
    return k;
  };
  EXPECT_NE(key({"a", "bc"}), key({"ab", "c"}));
  EXPECT_NE(key({"1:a", ""}), key({"1", "a"}));
  EXPECT_NE(key({"", "x"}), key({"x", ""}));
  std::string a, b;
  api::keyField(a, int64_t{12});
  api::keyField(b, "12");
  EXPECT_EQ(a, b);  // numbers are their decimal text
}

// Four threads share 300 keys with values of 50 to 749 bytes, so gets, puts and evictions on the
// same keys race. A hit shorter than 50 bytes would mean a torn value.
TEST(AnswerCacheTest, ManyThreadsStayWithinBudget) {
  constexpr size_t kBudget = 32 * 1024;
  AnswerCache cache(kBudget);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::string k = "k" + std::to_string((i * 31 + t) % 300);
        if (auto hit = cache.get(k, 1)) {
          if (hit->Text.size() < 50) over = true;  // a value is never torn
        } else {
          cache.put(k, 1, 1, text(50 + i % 700));
        }
        if (cache.bytes() > kBudget) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over);
}

// --- the store's generation -------------------------------------------------------

class Generation : public CatalogFixture {};

// Every call through a write path raises the generation, even when it changes no row, fails or
// rolls back; reads leave it alone. Raising too often costs only cache hits, while missing a write
// would serve stale answers.
TEST_F(Generation, EveryWriteRaisesItReadsDoNot) {
  struct Case {
    const char* name;
    std::function<void(store::Store&)> run;
    bool raises;
  } cases[] = {
      {"Exec2 that changes a row",
       [](store::Store& s) { (void)s.Exec2("UPDATE items SET title='x' WHERE id>0"); }, true},
      {"Exec2 that changes nothing",
       [](store::Store& s) { (void)s.Exec2("DELETE FROM items WHERE id<0"); }, true},
      {"Exec2 that fails",
       [](store::Store& s) { (void)s.Exec2("INSERT INTO nowhere VALUES(1)"); }, true},
      {"committed transaction",
       [](store::Store& s) {
         (void)s.transaction([](store::Store::Tx& tx) -> tl::expected<void, store::Error> {
           // The statement rewrites each value with itself, so the data stays as it was while the
           // transaction still commits a write.
           auto r = tx.exec("UPDATE settings SET value=value");
           if (!r) return tl::unexpected(r.error());
           return {};
         });
       },
       true},
      {"rolled-back transaction",
       [](store::Store& s) {
         (void)s.transaction([](store::Store::Tx&) -> tl::expected<void, store::Error> {
           // The error makes the transaction roll back.
           return tl::unexpected(store::Error{1, "no"});
         });
       },
       true},
      {"SetSetting", [](store::Store& s) { s.SetSetting("some_key", "v"); }, true},
      {"query", [](store::Store& s) { (void)s.queryInt("SELECT COUNT(*) FROM items"); }, false},
      {"Setting", [](store::Store& s) { (void)s.Setting("some_key", ""); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = db().generation();
    c.run(db());
    EXPECT_EQ(db().generation() != before, c.raises);
  }
}

// --- cached answers against fresh builds -------------------------------------------

// One request to a handler: which one, its query and headers.
using Handler = std::function<void(const api::Context&, http::Response&, const http::Request&,
                                   const api::User&)>;
// One request: the profile is sent as X-Profile-Id and the host as the Host header. A user of 0 is
// replaced with the fixture's own account.
struct Call {
  Handler handler;
  std::string query;
  std::optional<int64_t> profile;
  std::string host = "media.example:8096";
  int64_t user = 0;  // 0: the fixture's account
};

// hListKind(c, kind) gives a handler bound to one kind. The kind is captured by value so that the
// returned lambda does not outlive its argument.
Handler listOf(std::string kind) {
  return [kind](const api::Context& c, http::Response& w, const http::Request& r,
                const api::User& u) { api::hListKind(c, kind)(w, r, u); };
}

class CachedAnswers : public CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // If the base setup failed, the fixture has nothing to build the kept Context from.
    if (HasFatalFailure()) return;
    // A fixed clock, in seconds: adding 86400 moves the answers one day on, with no real waiting.
    clockNow = 1'700'000'000;
    kept = std::make_unique<api::Context>(ctx());
    // The clock reads clockNow through this, so a change made by a test is seen by the next
    // request.
    kept->Clock = [this] { return clockNow; };
  }

  http::Request request(const Call& c) {
    http::Request r;
    r.method = "GET";
    r.rawQuery = c.query;
    r.headers.set("Host", c.host);
    if (c.profile) r.headers.set("X-Profile-Id", std::to_string(*c.profile));
    return r;
  }
  // The answer through the test's one long-lived Context (and its cache).
  std::string viaCache(const Call& c) { return run(*kept, c); }
  // The answer a Context with an empty cache builds.
  std::string fresh(const Call& c) {
    // It uses the same clock as the kept Context, so the only difference between the two is the
    // cache.
    api::Context ctxFresh = ctx();
    ctxFresh.Clock = [this] { return clockNow; };
    return run(ctxFresh, c);
  }
  // Every answer must be a 200 marked as JSON and no-store. The body is returned as text, so
  // comparisons are byte for byte.
  std::string run(const api::Context& c, const Call& call) {
    http::Response w;
    api::User u;
    u.ID = call.user ? call.user : annID;
    call.handler(c, w, request(call), u);
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    return w.body;
  }

  int64_t clockNow = 0;
  std::unique_ptr<api::Context> kept;
};

// Details carry random suggestions; the rest of the answer is compared.
std::string withoutSuggestions(const std::string& body) {
  // Both sides go through the same parse and dump, so only the suggestions are removed and the
  // formatting cannot differ.
  json j = json::parse(body);
  j["data"].erase("suggestions");
  return j.dump();
}

// Each case asks once (filling the cache), changes one thing the answer depends on,
// and asks again: the second answer must be the fresh one, and must differ from
// the first, so every case fails when its invalidation or its key part is lost.
TEST_F(CachedAnswers, MatchFreshAnswersAcrossChanges) {
  int64_t film = add({.kind = "movie",
                      .title = "Film",
                      .genres = "Drama",
                      .poster = "/p.jpg",
                      .duration = 100});
  // show[0] is the series, which gets a poster, and show[1] is the season the late episode is
  // added to below.
  auto show = series("Show", 1, 2);
  exec("UPDATE items SET poster='/s.jpg' WHERE id=?", {show[0]});
  for (int i = 0; i < 6; ++i) add({.kind = "movie", .title = "Extra " + std::to_string(i)});
  int64_t album = add({.kind = "album", .title = "Blue", .artist = "Quartet", .poster = "/a.jpg"});
  add({.kind = "movie", .title = "Cartoon", .genres = "Animation"});
  int64_t adult = profile(false);
  int64_t kids = profile(true);
  int64_t other = profile(false);
  exec("INSERT INTO users(name,username,password_hash) VALUES('Bob','bob','-')");
  // The id of the second account, made so that an answer for another user can be asked for.
  int64_t bob = count("SELECT id FROM users WHERE username='bob'");
  // The adult profile has watched 40 of 100, which gives it a home different from the other adult
  // profile's.
  progress(film, 40, 100, adult);

  const Call home{api::hHome, ""};
  const std::string details = "id=" + std::to_string(show[0]);
  struct Case {
    const char* name;
    Call first;
    std::function<void()> change;
    Call second;
    // Set only for details answers, whose suggestions change on every request.
    bool hasSuggestions = false;
  } cases[] = {
      {"home after a scan adds a movie", home, [&] { add({.kind = "movie", .title = "Newer"}); },
       home},
      {"home after progress is reported", home, [&] { progress(film, 50, 100); }, home},
      {"home for another profile of the same kind", {api::hHome, "", adult}, nullptr,
       {api::hHome, "", other}},
      {"home after progress is cleared", {api::hHome, "", adult},
       [&] { exec("DELETE FROM progress WHERE profile_id=?", {adult}); },
       {api::hHome, "", adult}},
      {"home for a kids profile after the adult one", {api::hHome, "", adult}, nullptr,
       {api::hHome, "", kids}},
      {"home for another account", home, nullptr, {api::hHome, "", {}, "media.example:8096", bob}},
      {"home through another host", home, nullptr, {api::hHome, "", {}, "10.0.0.7:8096"}},
      {"home on the next day", home, [&] { clockNow += 86400; }, home},
      {"home with another row limit", home, nullptr, {api::hHome, "limit=4"}},
      {"home after a profile becomes a kids profile", {api::hHome, "", other},
       [&] { exec("UPDATE profiles SET kids=1 WHERE id=?", {other}); }, {api::hHome, "", other}},
      {"list after an item is removed", {listOf("movie"), ""},
       [&] { exec("DELETE FROM items WHERE title='Newer'"); }, {listOf("movie"), ""}},
      {"list of the other kind", {listOf("movie"), ""}, nullptr, {listOf("series"), ""}},
      {"list on another page", {listOf("movie"), "limit=1"}, nullptr,
       {listOf("movie"), "limit=1&page=2"}},
      {"list for a kids profile", {listOf("movie"), ""}, nullptr, {listOf("movie"), "", kids}},
      {"search after a title changes", {api::hSearch, "q=film"},
       [&] { exec("UPDATE items SET title='Film Two' WHERE id=?", {film}); },
       {api::hSearch, "q=film"}},
      {"search for other text", {api::hSearch, "q=film"}, nullptr, {api::hSearch, "q=show"}},
      {"search for a kids profile", {api::hSearch, "q=o"}, nullptr, {api::hSearch, "q=o", kids}},
      {"search on the next day", {api::hSearch, "q=film"}, [&] { clockNow += 86400; },
       {api::hSearch, "q=film"}},
      {"details after an episode is added", {api::hDetails, details},
       [&] {
         add({.kind = "episode", .title = "Late", .parent = show[1], .season = 1, .episode = 3});
       },
       {api::hDetails, details}, true},
      {"details through another host", {api::hDetails, details}, nullptr,
       {api::hDetails, details, {}, "other.example"}, true},
      {"details on the next day", {api::hDetails, details}, [&] { clockNow += 86400; },
       {api::hDetails, details}, true},
      {"album details after a track is added",
       {api::hMusic, "view=album&id=" + std::to_string(album)},
       [&] { add({.kind = "track", .title = "T1", .parent = album, .track = 1}); },
       {api::hMusic, "view=album&id=" + std::to_string(album)}, true},
      {"artists after an album is added", {api::hMusic, "view=artists"},
       [&] { add({.kind = "album", .title = "Red", .artist = "Trio"}); },
       {api::hMusic, "view=artists"}},
      {"an artist's albums after one is renamed", {api::hMusic, "artist=Quartet"},
       [&] { exec("UPDATE items SET title='Green' WHERE id=?", {album}); },
       {api::hMusic, "artist=Quartet"}},
      {"another artist", {api::hMusic, "artist=Quartet"}, nullptr, {api::hMusic, "artist=Trio"}},
      {"newest albums with another limit", {api::hMusic, ""}, nullptr, {api::hMusic, "limit=1"}},
  };
  // Cases with no change differ only in the key part named by the case, so a cache that left that
  // part out of its key would serve the first answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto norm = [&](const std::string& body) {
      return c.hasSuggestions ? withoutSuggestions(body) : body;
    };
    const std::string before = viaCache(c.first);
    // The repeat must be served unchanged, so the first answer really is held before the change.
    ASSERT_EQ(viaCache(c.first), before);  // kept, and served the same
    if (c.change) c.change();
    const std::string after = viaCache(c.second);
    // The kept Context must give the fresh answer, and it must differ from before; without the
    // second check, a change that altered nothing would pass.
    EXPECT_EQ(norm(after), norm(fresh(c.second)));
    EXPECT_NE(norm(after), norm(before));
  }
}

// The same over HTTP: the server's own cache follows a write made while it runs.
TEST_F(CachedAnswers, ServerFollowsWritesOverHttp) {
  // Each add is a write seen by the running server, so the next home and movies answers must
  // include it at once.
  int64_t first = add({.kind = "movie", .title = "First"});
  EXPECT_EQ(ids(get("home").body["data"]["latest_movies"]), (std::vector<int64_t>{first}));
  EXPECT_EQ(ids(get("movies").body["data"]), (std::vector<int64_t>{first}));
  int64_t second = add({.kind = "movie", .title = "Second"});
  EXPECT_EQ(ids(get("home").body["data"]["latest_movies"]), (std::vector<int64_t>{second, first}));
  EXPECT_EQ(ids(get("movies").body["data"]), (std::vector<int64_t>{second, first}));
  // Watching 31 of 100 puts the film in continue_watching.
  progress(first, 31, 100);
  EXPECT_EQ(ids(get("home").body["data"]["continue_watching"]), (std::vector<int64_t>{first}));
}

// An answer built while a read fails is right for that request only. The failure
// comes from a second connection, which the store's generation does not see, so
// only the failure check can keep the broken answer out.
TEST_F(CachedAnswers, AnswerWithFailedReadIsNotKept) {
  add({.kind = "movie", .title = "Film"});
  // A second connection to the same database file: schema changes made through it do not pass
  // through the store, so its generation stays the same.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((app().DataDir + "/mirvado.db").c_str(), &other), SQLITE_OK);
  // The other connection waits up to 8000 ms for locks, so its ALTERs do not fail while the server
  // holds the file.
  sqlite3_busy_timeout(other, 8000);
  auto run = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  };
  const Call home{api::hHome, ""};
  (void)ctx().StreamKeys.get();  // made on first use, which is a write
  // Taken after the key is made, so that any later change to the generation would have to come
  // from the requests.
  const uint64_t gen = db().generation();
  // With items renamed away, the reads of the next home answer fail.
  run("ALTER TABLE items RENAME TO items_away");
  const std::string broken = viaCache(home);
  run("ALTER TABLE items_away RENAME TO items");
  sqlite3_close(other);
  // The generation has not moved, so it was the failure check alone that kept the broken answer
  // out of the cache.
  ASSERT_EQ(db().generation(), gen);
  const std::string again = viaCache(home);
  EXPECT_EQ(again, fresh(home));
  EXPECT_NE(again, broken);
}

// Without a stream key (the settings cannot be read or written for a moment) the
// image URLs are signed with nothing; such an answer must not outlive the moment.
TEST_F(CachedAnswers, AnswerWithoutStreamKeyIsNotKept) {
  add({.kind = "movie", .title = "Film", .poster = "/p.jpg"});
  (void)ctx().StreamKeys.get();  // stored
  // A key not read until first use, so the next request is the one that has to load it.
  api::StreamKey keys(db());     // not yet read
  api::Context base = ctx();
  // A Context like the fixture's but with this unread key, so only this key can be missing.
  api::Context c{base.DB, base.DataDir, base.ServerName, base.Hashing, keys};
  c.Clock = [this] { return clockNow; };

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((app().DataDir + "/mirvado.db").c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 8000);
  auto run = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  };
  const Call home{api::hHome, ""};
  // With settings renamed away, the key can be neither read nor stored.
  run("ALTER TABLE settings RENAME TO settings_away");
  // this-> picks the fixture's run, not the local lambda of the same name.
  const std::string unsigned_ = this->run(c, home);
  run("ALTER TABLE settings_away RENAME TO settings");
  sqlite3_close(other);
  // The same Context must now sign its URLs and match a fresh answer. So neither the unsigned
  // answer nor the missing key was kept past the failure.
  const std::string signed_ = this->run(c, home);
  EXPECT_NE(signed_, unsigned_);
  EXPECT_EQ(signed_, fresh(home));
}

// --- the recently-added row reads its index backwards ------------------------------

TEST_F(CachedAnswers, RecentlyAddedUsesTheAddedIndexWithoutSorting) {
  // Movies and episodes mixed: every third item, 17 in all, is an episode. Added times repeat
  // every 40 items, so the index holds equal keys.
  for (int i = 0; i < 50; ++i) {
    add({.kind = i % 3 ? "movie" : "episode",
         .title = "t" + std::to_string(i),
         .addedAt = "2020-01-01 00:00:" + std::to_string(10 + i % 40)});
  }
  // The planner must pick the index both without statistics and after ANALYZE has gathered them.
  for (const bool analysed : {false, true}) {
    if (analysed) exec("ANALYZE");
    for (const bool forKids : {false, true}) {
      SCOPED_TRACE(std::string(analysed ? "with" : "without") + " statistics, " +
                   (forKids ? "kids" : "not kids"));
      std::string plan;
      // The rows of EXPLAIN QUERY PLAN hold their detail text in column 3. The bound 18 fills the
      // clause's one parameter.
      auto q = db().query(
          "EXPLAIN QUERY PLAN SELECT " + std::string(api::kItemColumns) + " FROM items " +
              api::recentlyAddedClause(api::kidsCondition(forKids)),
          {int64_t{18}}, [&](const store::Row& row) { plan += row.text(3) + "\n"; });
      ASSERT_TRUE(q);
      EXPECT_NE(plan.find("idx_items_added"), std::string::npos) << plan;
      // "USE TEMP B-TREE" appears when SQLite sorts the rows itself; without it, the order comes
      // from reading the index.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
  }
}

// --- suggestions are drawn uniformly -------------------------------------------------

TEST_F(CachedAnswers, SuggestionsAreAUniformDrawOfTheOthers) {
  // Twenty other dramas compete for 12 places. The comedy and the drama series must never be
  // drawn.
  int64_t film = add({.kind = "movie", .title = "Film", .genres = "Drama"});
  std::set<int64_t> pool;
  for (int i = 0; i < 20; ++i)
    pool.insert(add({.kind = "movie", .title = "D" + std::to_string(i), .genres = "Drama"}));
  add({.kind = "movie", .title = "Comedy", .genres = "Comedy"});
  add({.kind = "series", .title = "Drama show", .genres = "Drama"});

  constexpr int kDraws = 600;
  std::map<int64_t, int> seen, firstSeen;
  // Each request goes through the kept Context, yet the draws must vary, so the cache does not
  // freeze the suggestions.
  for (int i = 0; i < kDraws; ++i) {
    json sugg = json::parse(viaCache({api::hDetails, "id=" + std::to_string(film)}))["data"]
                                    ["suggestions"];
    auto got = ids(sugg);
    ASSERT_EQ(got.size(), 12u);
    // Each draw is without replacement: twelve different ids.
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 12u) << "a repeat";
    for (int64_t id : got) {
      ASSERT_TRUE(pool.count(id)) << id;
      ++seen[id];
    }
    ++firstSeen[got[0]];
  }
  // Each of the 20 is drawn with probability 12/20: 360 of 600 expected, with a
  // standard deviation of 12; the bounds are 7 deviations wide.
  ASSERT_EQ(seen.size(), 20u);
  // 360 ± 85 gives the bounds 275 and 445.
  for (auto [id, n] : seen) {
    EXPECT_GT(n, 275) << id;
    EXPECT_LT(n, 445) << id;
  }
  // The order is random too: the first place goes round (30 of 600 expected each).
  EXPECT_GE(firstSeen.size(), 15u);
}

TEST_F(CachedAnswers, SuggestionCardsMatchFreshCards) {
  // Twin is the only other drama, so the single suggestion is always Twin.
  int64_t film = add({.kind = "movie", .title = "Film", .genres = "Drama", .poster = "/p.jpg"});
  int64_t twin = add({.kind = "movie", .title = "Twin", .genres = "Drama", .poster = "/t.jpg"});
  const Call call{api::hDetails, "id=" + std::to_string(film)};
  auto suggestion = [&](const std::string& body) {
    json s = json::parse(body)["data"]["suggestions"];
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? json() : s[0];
  };
  const json before = suggestion(viaCache(call));
  exec("UPDATE items SET title='Twin Two' WHERE id=?", {twin});
  // A rename is a write, so the cached details must show Twin's new title in its card.
  const json after = suggestion(viaCache(call));
  EXPECT_EQ(after, suggestion(fresh(call)));
  EXPECT_EQ(after["title"], "Twin Two");
  clockNow += 86400;
  const json nextDay = suggestion(viaCache(call));
  EXPECT_EQ(nextDay, suggestion(fresh(call)));
  // The next day gives a new poster URL, so a suggestion card cannot be kept across days.
  EXPECT_NE(nextDay["poster"], after["poster"]);
  // Shows the rename really reached the card, not only the later rebuilt answers.
  EXPECT_NE(before, after);
}

}  // namespace
}  // namespace mirvado::catalog_test
