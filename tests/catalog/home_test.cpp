// Home, the paged lists and continue watching over HTTP against a real database:
// row limits and their bounds, the featured title, the continue-watching rules,
// the kids condition where it applies and where it does not, and paging.
#include <algorithm>

#include "catalog/fixture.h"

namespace mirvado::catalog_test {
namespace {

// Fixture for the home endpoint and the paged lists; its helpers wrap the shared `get` so each
// test reads only the payload it checks.
class Home : public CatalogFixture {
 protected:
  // Expects status 200 and `ok` true, then returns `data`. The checks are non-fatal, so a failing
  // request still hands back whatever `data` holds and the test goes on to report the later
  // mismatches.
  json home(const std::string& query = "", std::optional<int64_t> asProfile = std::nullopt) {
    Reply r = get("home", query, asProfile);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.body["ok"], true);
    return r.body["data"];
  }
  // The continue-watching list comes from the home answer with no query, so each call sees the
  // default row limit.
  json cw(std::optional<int64_t> asProfile = std::nullopt) {
    return home("", asProfile)["continue_watching"];
  }
  // `n` items of `kind` titled "<kind> <i>", oldest first; returns their ids.
  std::vector<int64_t> many(const std::string& kind, int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i)
      out.push_back(add({.kind = kind, .title = kind + std::to_string(i)}));
    return out;
  }
  // Takes the vector by value, so the caller's oldest-first ids stay as they are. For ids 1..60
  // and n = 18 it returns 60, 59, …, 43; when n is at least the size, it only reverses.
  static std::vector<int64_t> newestFirst(std::vector<int64_t> v, size_t n) {
    std::reverse(v.begin(), v.end());
    if (v.size() > n) v.resize(n);
    return v;
  }
};

// The whole object is compared, so a key added or missing fails here. `featured` is null rather
// than an empty object when nothing qualifies.
TEST_F(Home, EmptyCatalog) {
  json d = home();
  EXPECT_EQ(d, (json{{"latest_movies", json::array()},
                     {"latest_series", json::array()},
                     {"featured", nullptr},
                     {"latest_albums", json::array()},
                     {"latest_episodes", json::array()},
                     {"continue_watching", json::array()},
                     {"recently_added", json::array()}}));
}

// Sixty titles per kind is more than the largest row, so every row is full and only the limit
// decides its length.
TEST_F(Home, RowLimitsAreBounded) {
  auto movies = many("movie", 60);
  auto shows = many("series", 60);
  auto albums = many("album", 60);
  // The cases pin the rule: the default is 18, values below 4 become 4, and values above 40 become
  // 40. Text that does not parse, an empty value, or a number too large for a 64-bit integer falls
  // back to 18 instead of being clamped, so 100000 gives 40 but the twenty-digit value gives 18.
  struct Case {
    const char* query;
    size_t rows;
  } cases[] = {
      {"", 18},
      {"limit=2", 4},
      {"limit=4", 4},
      {"limit=0", 4},
      {"limit=-50", 4},
      {"limit=25", 25},
      {"limit=40", 40},
      {"limit=41", 40},
      {"limit=100", 40},
      {"limit=100000", 40},
      {"limit=abc", 18},
      {"limit=", 18},
      {"limit=99999999999999999999", 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json d = home(c.query);
    EXPECT_EQ(ids(d["latest_movies"]), newestFirst(movies, c.rows));
    EXPECT_EQ(ids(d["latest_series"]), newestFirst(shows, c.rows));
    EXPECT_EQ(ids(d["latest_albums"]), newestFirst(albums, c.rows));
    // Only the length of `recently_added` is checked, because it mixes movies and series in one
    // row.
    EXPECT_EQ(d["recently_added"].size(), c.rows);
    // No episodes were added, so this row stays empty whatever the limit.
    EXPECT_EQ(d["latest_episodes"], json::array());
  }
}

// With no movie, `featured` is the first entry of `latest_series`, which is shows[1], the later of
// the two; the album is never chosen. Once one movie exists, `featured` switches to the newest
// movie.
TEST_F(Home, FeaturedFallsBackToSeries) {
  auto shows = many("series", 2);
  add({.kind = "album", .title = "A"});
  json d = home();
  EXPECT_EQ(d["featured"], d["latest_series"][0]);
  EXPECT_EQ(d["featured"]["id"], shows[1]);
  int64_t film = add({.kind = "movie", .title = "Film"});
  d = home();
  EXPECT_EQ(d["featured"], d["latest_movies"][0]);
  EXPECT_EQ(d["featured"]["id"], film);
}

// Newest `addedAt` comes first. Mid1 and Mid2 share a time, and Mid2, added later, is listed
// before Mid1. The album and the episode are left out even though they carry the newest times.
TEST_F(Home, RecentlyAddedByAddedTimeThenId) {
  int64_t old = add({.kind = "movie", .title = "Old", .addedAt = "2001-01-01 00:00:00"});
  int64_t mid1 = add({.kind = "series", .title = "Mid1", .addedAt = "2010-01-01 00:00:00"});
  int64_t mid2 = add({.kind = "movie", .title = "Mid2", .addedAt = "2010-01-01 00:00:00"});
  int64_t fresh = add({.kind = "movie", .title = "New", .addedAt = "2020-01-01 00:00:00"});
  add({.kind = "album", .title = "Album", .addedAt = "2030-01-01 00:00:00"});
  add({.kind = "episode", .title = "Ep", .addedAt = "2030-01-01 00:00:00"});
  EXPECT_EQ(ids(home()["recently_added"]), (std::vector<int64_t>{fresh, mid2, mid1, old}));
}

// A stored position is listed from 30 s up, and is dropped at 95% of the stored duration. A stored
// duration of zero or below falls back to the item's. With that fallback, 300 s of an item of 100
// s is still listed, with progress 3.0. Position and duration are cut to integers, so 94.9 becomes
// 94. Values beyond the 64-bit range become the largest int64.
TEST_F(Home, ContinueWatchingThresholds) {
  // `itemDuration` goes on the item, `pos` and `dur` into the stored progress, and the last three
  // fields are the card expected back.
  struct Case {
    const char* name;
    double itemDuration;
    double pos, dur;
    bool listed;
    int64_t position, duration;
    std::optional<double> progress;
  } cases[] = {
      {"29 s", 100, 29, 100, false, 0, 0, {}},
      {"29.99 s", 100, 29.99, 100, false, 0, 0, {}},
      {"30 s of 100", 100, 30, 100, true, 30, 100, 0.3},
      {"94.9 s of 100", 100, 94.9, 100, true, 94, 100, 0.949},
      {"95 s of 100", 100, 95, 100, false, 0, 0, {}},
      {"stored duration 0 uses the item's", 200, 150, 0, true, 150, 200, 0.75},
      {"stored duration negative uses the item's", 200, 50, -1, true, 50, 200, 0.25},
      {"past the item's end", 100, 300, 0, true, 300, 100, 3.0},
      {"no duration anywhere", 0, 45.7, 0, true, 45, 0, {}},
      {"huge position", 0, 1e300, 0, true, std::numeric_limits<int64_t>::max(), 0, {}},
      {"huge stored duration", 0, 40, 1e300, true, 40, std::numeric_limits<int64_t>::max(),
       40 / 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Progress is cleared before each case, so the list can only hold the movie added for that
    // case.
    exec("DELETE FROM progress");
    int64_t id = add({.kind = "movie", .title = c.name, .duration = c.itemDuration});
    progress(id, c.pos, c.dur);
    json list = cw();
    if (!c.listed) {
      EXPECT_EQ(list, json::array());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    const json& card = list[0];
    EXPECT_EQ(card["id"], id);
    EXPECT_EQ(card["type"], "movie");
    EXPECT_EQ(card["position"], c.position);
    // Comparing JSON numbers treats 30 and 30.0 as equal, so this extra check is what proves
    // `position` is written as an integer.
    EXPECT_TRUE(card["position"].is_number_integer());
    EXPECT_EQ(card["duration"], c.duration);
    if (c.progress) {
      // A tolerance is used because progress is a floating quotient; for example 40 / 1e300 is far
      // below any fixed decimal.
      EXPECT_NEAR(card["progress"].get<double>(), *c.progress, 1e-12);
    } else {
      // Without any duration the key is absent, not null or zero.
      EXPECT_FALSE(card.contains("progress"));
    }
  }
}

// `series` returns the series, its season and its episode in that order. Of the five stored rows
// only the episode's is listed; the track, the series, the season and the album are dropped.
TEST_F(Home, ContinueWatchingOnlyMoviesAndEpisodesNewestTwelve) {
  auto show = series("Show", 1, 1);
  int64_t album = add({.kind = "album", .title = "A"});
  int64_t track = add({.kind = "track", .title = "T", .parent = album, .duration = 300});
  progress(track, 60, 300, 0, 5);
  progress(show[0], 60, 300, 0, 5);  // the series itself
  progress(show[1], 60, 300, 0, 5);  // a season
  progress(album, 60, 300, 0, 5);
  progress(show[2], 60, 300, 0, 5);
  EXPECT_EQ(ids(cw()), (std::vector<int64_t>{show[2]}));

  // Twenty movies watched one after the other: the latest twelve, latest first.
  exec("DELETE FROM progress");
  std::vector<int64_t> watched;
  for (int i = 0; i < 20; ++i) {
    int64_t id = add({.kind = "movie", .title = "M" + std::to_string(i)});
    // The last argument falls by 10 for each movie, and the expected order puts the movie added
    // last first.
    progress(id, 60, 1000, 0, 1000 - i * 10);
    watched.push_back(id);
  }
  // Twelve ids from the end of `watched`: watched[19] down to watched[8].
  std::vector<int64_t> want(watched.rbegin(), watched.rbegin() + 12);
  EXPECT_EQ(ids(cw()), want);
  // Progress of items that are gone is left out.
  exec("DELETE FROM items WHERE id=?", {watched[19]});
  // The progress row of watched[19] is still stored, but its item is gone, so the list now begins
  // with watched[18].
  EXPECT_EQ(ids(cw()).front(), watched[18]);
}

// An episode's pictures come from the item two levels up: the season's parent series.
TEST_F(Home, ContinueWatchingEpisodeTakesSeriesPictures) {
  int64_t show =
      add({.kind = "series", .title = "Show", .poster = "/sp.jpg", .backdrop = "/sb.jpg"});
  int64_t season = add({.kind = "season", .title = "S1", .parent = show, .season = 1});
  int64_t bare =
      add({.kind = "episode", .title = "Bare", .parent = season, .season = 1, .episode = 1});
  int64_t own = add({.kind = "episode",
                     .title = "Own",
                     .parent = season,
                     .poster = "/ep.jpg",
                     .season = 1,
                     .episode = 2});
  int64_t orphan = add({.kind = "episode", .title = "Orphan", .season = 1, .episode = 3});
  // As with the twenty movies, a smaller last argument is listed earlier, giving orphan, own,
  // bare.
  progress(bare, 100, 1000, 0, 30);
  progress(own, 100, 1000, 0, 20);
  progress(orphan, 100, 1000, 0, 10);
  json list = cw();
  ASSERT_EQ(ids(list), (std::vector<int64_t>{orphan, own, bare}));
  // The bare episode's image URLs point at the series id, not the episode's own.
  const std::string showPath = "/img/" + std::to_string(show);

  const json& b = list[2];
  EXPECT_EQ(b["series_id"], show);
  EXPECT_EQ(b["series_title"], "Show");
  // `requestFor` turns a returned URL into a request so its path can be checked, and `verifies`
  // checks its signature.
  EXPECT_EQ(requestFor(b["poster"]).path, showPath + "/poster");
  EXPECT_EQ(requestFor(b["backdrop"]).path, showPath + "/backdrop");
  EXPECT_TRUE(verifies(b["poster"]));
  EXPECT_TRUE(verifies(b["backdrop"]));

  // An episode with a poster keeps it in both keys (the card's own fall-back).
  const json& o = list[1];
  EXPECT_EQ(o["series_id"], show);
  EXPECT_EQ(requestFor(o["poster"]).path, "/img/" + std::to_string(own) + "/poster");
  // An episode with its own poster gets that same URL as its backdrop; the series pictures are not
  // used for it.
  EXPECT_EQ(o["backdrop"], o["poster"]);

  // Without a season there is no series to name.
  EXPECT_FALSE(list[0].contains("series_id"));
  EXPECT_FALSE(list[0].contains("series_title"));
  // With no season there is no series to borrow from, and the poster is an empty string rather
  // than a missing key.
  EXPECT_EQ(list[0]["poster"], "");

  // A series with a poster only: the bare episode's backdrop stays empty.
  exec("UPDATE items SET backdrop='' WHERE id=?", {show});
  // The series now has only a poster. The bare episode's backdrop stays empty instead of taking
  // the series poster.
  EXPECT_EQ(cw()[2]["backdrop"], "");
}

// Progress saved for the adult profile is seen only by that profile. Neither the main profile (no
// profile given) nor the kids profile sees it.
TEST_F(Home, ContinueWatchingIsPerProfile) {
  int64_t kid = profile(true);
  int64_t adult = profile(false);
  int64_t film = add({.kind = "movie", .title = "Film", .genres = "Drama"});
  progress(film, 100, 1000, adult);
  EXPECT_EQ(cw(), json::array());
  EXPECT_EQ(cw(kid), json::array());
  EXPECT_EQ(ids(cw(adult)), (std::vector<int64_t>{film}));

  // Another account's profile id reads as the main profile.
  int64_t bob = makeUser("bob", "password2");
  exec("INSERT INTO profiles(user_id,name,kids) VALUES(?,'b',1)", {bob});
  // The newest profile row is the one just made for bob, so this id belongs to another account.
  int64_t foreign = count("SELECT MAX(id) FROM profiles");
  progress(film, 200, 1000, 0);
  // The 200-second entry was saved under profile 0, and the foreign id reads it, so the foreign id
  // is treated as the main profile.
  EXPECT_EQ(cw(foreign)[0]["position"], 200);
  // A kids profile's continue watching is not narrowed by the kids condition.
  progress(film, 300, 1000, kid);
  // The film's only genre is Drama, which the kids rows below would hide, yet it is listed for the
  // kids profile.
  EXPECT_EQ(ids(cw(kid)), (std::vector<int64_t>{film}));
}

// Titles a kids profile may see and titles it may not, in every row and list.
class Kids : public Home {
 protected:
  // Returning on a fatal failure in the base SetUp keeps rows from being added to a broken
  // fixture. A title is allowed if it is in the kids library, or if a genre matches Family or
  // Animation in any letter case. "Comedy, Drama" is hidden while "Comedy, Family" is allowed, so
  // Comedy alone does not qualify, and a title with no genre is hidden.
  void SetUp() override {
    Home::SetUp();
    if (HasFatalFailure()) return;
    kidsLib = library(true);
    kid = profile(true);
    grown = profile(false);
    allowed = {
        add({.kind = "movie", .title = "KidsLib", .library = kidsLib, .genres = "Horror"}),
        add({.kind = "movie", .title = "Fam", .genres = "Comedy, Family"}),
        add({.kind = "movie", .title = "Anim", .genres = "animation"}),
        add({.kind = "series", .title = "ToonShow", .genres = "Animation"}),
        add({.kind = "series", .title = "KidsShow", .library = kidsLib}),
    };
    hidden = {
        add({.kind = "movie", .title = "Drama", .genres = "Comedy, Drama"}),
        add({.kind = "series", .title = "Crime", .genres = "Crime"}),
        add({.kind = "movie", .title = "Bare"}),
    };
    album = add({.kind = "album", .title = "Songs", .genres = "Rock"});
  }
  // The filtered ids among `list`.
  std::vector<int64_t> only(const json& list, const std::vector<int64_t>& among) {
    std::vector<int64_t> out;
    for (int64_t id : ids(list))
      if (std::find(among.begin(), among.end(), id) != among.end()) out.push_back(id);
    return out;
  }
  // Filled in SetUp; each id is zero until then.
  int64_t kidsLib = 0, kid = 0, grown = 0, album = 0;
  std::vector<int64_t> allowed, hidden;
};

TEST_F(Kids, HomeRowsAndLists) {
  struct Case {
    const char* name;
    std::optional<int64_t> profile;
    bool filtered;
  } cases[] = {
      {"main profile", std::nullopt, false},
      {"grown-up profile", grown, false},
      {"kids profile", kid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `limit=40` leaves room for all eight titles, so a missing allowed title cannot be blamed on
    // the row size.
    json d = home("limit=40", c.profile);
    std::vector<int64_t> seen;
    for (const char* row : {"latest_movies", "latest_series", "recently_added"}) {
      SCOPED_TRACE(row);
      // Hidden titles are absent exactly when the profile is a kids one; the main and grown-up
      // profiles see them.
      EXPECT_EQ(only(d[row], hidden).empty(), c.filtered);
      for (int64_t id : ids(d[row])) seen.push_back(id);
    }
    // Every allowed title must show up in at least one of the three rows, for every profile.
    for (int64_t id : allowed) EXPECT_NE(std::find(seen.begin(), seen.end(), id), seen.end()) << id;
    EXPECT_EQ(ids(d["latest_albums"]), (std::vector<int64_t>{album}));
    // The newest movie overall is hidden[2], the one with no genre. For the kids profile the
    // newest allowed movie is allowed[2], so `featured` also follows the kids condition.
    EXPECT_EQ(d["featured"]["id"], c.filtered ? allowed[2] : hidden[2]);

    // Both names of each list apply the same condition as the home rows.
    for (const char* list : {"movies", "latest-movies", "series", "latest-series"}) {
      SCOPED_TRACE(list);
      Reply r = get(list, "", c.profile);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(only(r.body["data"], hidden).empty(), c.filtered);
      EXPECT_FALSE(only(r.body["data"], allowed).empty());
    }
  }
  // Music knows no kids condition.
  EXPECT_EQ(ids(get("music", "", kid).body["data"]), (std::vector<int64_t>{album}));
  // Hidden titles still open by id: details and play ask for no kids flag.
  exec("UPDATE items SET path='/m/drama.mkv' WHERE id=?", {hidden[0]});
  EXPECT_EQ(get("details", "id=" + std::to_string(hidden[0]), kid).status, 200);
  EXPECT_EQ(get("play", "id=" + std::to_string(hidden[0]), kid).status, 200);
}

class Lists : public Home {};

// There are 450 movies. The default page size is 50 and the largest is 200, and a limit below 1
// becomes 1. A page below 1 becomes page 1, and a page past the end gives an empty array. For
// example, `limit=500&page=3` is clamped to 200 per page, starts at 400, and returns the 50 that
// remain. Queries that do not parse use the defaults.
TEST_F(Lists, PagingAndBounds) {
  auto movies = many("movie", 450);
  auto shows = many("series", 7);
  auto desc = newestFirst(movies, movies.size());
  // Stops at the end of `desc`, so a start past 450 gives an empty slice.
  auto slice = [&](size_t from, size_t n) {
    std::vector<int64_t> v;
    for (size_t i = from; i < from + n && i < desc.size(); ++i) v.push_back(desc[i]);
    return v;
  };
  struct Case {
    const char* query;
    size_t from, n;
  } cases[] = {
      {"", 0, 50},
      {"page=1", 0, 50},
      {"page=2", 50, 50},
      {"page=0", 0, 50},
      {"page=-7", 0, 50},
      {"limit=0", 0, 1},
      {"limit=0&page=3", 2, 1},
      {"limit=-1", 0, 1},
      {"limit=500", 0, 200},
      {"limit=2000", 0, 200},
      {"limit=500&page=3", 400, 50},
      {"limit=200&page=3", 400, 50},
      {"limit=7&page=4", 21, 7},
      {"page=10", 450, 0},
      {"page=100000", 450, 0},
      {"page=9999999999999", 450, 0},
      {"limit=abc&page=xyz", 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    for (const char* name : {"movies", "latest-movies"}) {
      SCOPED_TRACE(name);
      Reply r = get(name, c.query);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.body["ok"], true);
      ASSERT_TRUE(r.body["data"].is_array());
      EXPECT_EQ(ids(r.body["data"]), slice(c.from, c.n));
    }
  }
  // With 3 per page over 7 series, page 1 holds shows[6] down to shows[4] and page 2 holds
  // shows[3] down to shows[1].
  for (const char* name : {"series", "latest-series"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ids(get(name, "limit=3&page=2").body["data"]),
              (std::vector<int64_t>{shows[3], shows[2], shows[1]}));
  }
  // The two names of a kind answer the same.
  EXPECT_EQ(get("movies", "limit=9&page=2").body, get("latest-movies", "limit=9&page=2").body);
  EXPECT_EQ(get("series", "limit=2").body, get("latest-series", "limit=2").body);
}

}  // namespace
}  // namespace mirvado::catalog_test
