// Item rows and cards against a real database: the keys of every kind, running
// times, whole seconds of untrusted stored numbers, the daily image URLs and their
// agreement with the media handler's signature check.
#include <cmath>
#include <limits>
#include <set>

#include "api/items.h"
#include "catalog/fixture.h"

namespace mirvado::catalog_test {
namespace {

// The clamp bounds every whole-number conversion below must land on when a stored number is beyond
// int64 range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The cases pin the contract: the fraction is cut towards zero, anything at or past ±2^63 and both
// infinities clamp to kMax or kMin, and NaN gives 0. 2^63 is one past kMax, so it clamps, while
// -2^63 equals kMin exactly and is kept as it is.
TEST(WholePart, CutsTheFractionAndNeverOverflows) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double in;
    int64_t want;
  } cases[] = {
      {"fraction cut", 245.9, 245},
      {"negative fraction cut towards zero", -245.9, -245},
      {"zero", 0.0, 0},
      {"just below 2^63", 9.2233720368547748e18, 9223372036854774784},
      {"2^63", 9223372036854775808.0, kMax},
      {"1e300", 1e300, kMax},
      {"infinity", inf, kMax},
      {"-2^63 fits", -9223372036854775808.0, kMin},
      {"-1e300", -1e300, kMin},
      {"minus infinity", -inf, kMin},
      {"NaN", std::nan(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api::wholePart(c.in), c.want);
  }
}

// A positive Runtime is taken as minutes. Otherwise Duration seconds are rounded to the nearest
// minute, with halves going up: 90 s is 1.5, giving "2"; 89 s gives "1"; 5430 s is 90.5, giving
// "91". With neither positive the result is empty, and a huge duration clamps to kMax.
TEST(RuntimeStr, MinutesFromRuntimeOrDuration) {
  struct Case {
    const char* name;
    int64_t runtime;
    double duration;
    const char* want;
  } cases[] = {
      {"nothing known", 0, 0, ""},
      {"90 s rounds up to 2", 0, 90, "2"},
      {"89 s rounds down to 1", 0, 89, "1"},
      {"5430 s", 0, 5430, "91"},
      {"runtime wins", 45, 5430, "45"},
      {"negative runtime falls to duration", -3, 120, "2"},
      {"negative duration", 0, -600, ""},
      {"huge duration stays in range", 0, 1e300, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Item for each case keeps fields set by an earlier case out of the next one.
    api::Item it;
    it.Runtime = c.runtime;
    it.Duration = c.duration;
    EXPECT_EQ(api::runtimeStr(it), c.want);
  }
}

// Builds cards the way an endpoint would, from a row looked up by id and a request whose Host
// header decides the image URL prefix.
class Cards : public CatalogFixture {
 protected:
  // The default host is the prefix PosterAndBackdropFallBack expects at the start of each image
  // URL.
  http::Request request(const std::string& host = "media.example:8096") {
    http::Request r;
    r.headers.set("Host", host);
    return r;
  }
  // On a missing row it records the failing id and returns a null json, so the test goes on and
  // fails on the values instead.
  json cardOf(int64_t id) {
    auto it = api::item(ctx(), id);
    EXPECT_TRUE(it) << id;
    return it ? api::card(ctx(), request(), *it) : json();
  }
  // Only top-level names are collected, so comparing sets catches both missing and extra keys.
  static std::set<std::string> keys(const json& c) {
    std::set<std::string> out;
    for (auto& [k, v] : c.items()) out.insert(k);
    return out;
  }
};

// Every kind shares the twelve common keys and adds its own extras, and a kind the card code does
// not know gets only the common ones. Each card here also reports free access.
TEST_F(Cards, KeysOfEveryKind) {
  const std::set<std::string> common = {"id",       "type",    "title",      "year",
                                        "genres",   "rating",  "plot",       "poster",
                                        "backdrop", "is_free", "is_premium", "access_level"};
  // With one season of one episode, ids holds the series, the season and the episode, in that
  // order.
  auto ids = series("Show", 1, 1);
  int64_t album = add({.kind = "album", .title = "Album", .artist = "Band"});
  struct Case {
    const char* kind;
    int64_t id;
    std::set<std::string> extra;
  } cases[] = {
      {"movie", add({.kind = "movie", .title = "Film"}), {"runtime", "quality"}},
      {"series", ids[0], {"total_seasons", "total_episodes"}},
      {"season", ids[1], {}},
      {"episode", ids[2], {"season_number", "episode_number", "label", "runtime"}},
      {"album", album, {"artist"}},
      {"track",
       add({.kind = "track", .title = "Song", .parent = album, .track = 3}),
       {"artist", "album", "track", "duration"}},
      {"unknown kind", add({.kind = "trailer", .title = "T"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    json card = cardOf(c.id);
    std::set<std::string> want = common;
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(keys(card), want);
    EXPECT_EQ(card["id"], c.id);
    EXPECT_EQ(card["is_free"], true);
    EXPECT_EQ(card["is_premium"], false);
    EXPECT_EQ(card["access_level"], "free");
  }
}

TEST_F(Cards, KindValues) {
  int64_t film = add({.kind = "movie",
                      .title = "Film",
                      .genres = "Drama, Crime",
                      .overview = "P",
                      .year = "1999"});
  // Row has no rating field, so the rating is written with plain SQL after the insert.
  exec("UPDATE items SET rating='7.5' WHERE id=?", {film});
  json m = cardOf(film);
  EXPECT_EQ(m["title"], "Film");
  EXPECT_EQ(m["year"], "1999");
  EXPECT_EQ(m["genres"], "Drama, Crime");
  EXPECT_EQ(m["plot"], "P");
  EXPECT_EQ(m["rating"], "7.5");
  // With neither runtime nor duration set, the movie's runtime is the empty string.
  EXPECT_EQ(m["runtime"], "");
  EXPECT_EQ(m["quality"], "HD");

  int64_t ep = add({.kind = "episode", .title = "E", .season = 1, .episode = 2, .duration = 90});
  json e = cardOf(ep);
  // The label is built from the season and episode numbers without zero padding, as S12 E305 below
  // also shows.
  EXPECT_EQ(e["label"], "S1 E2");
  EXPECT_EQ(e["season_number"], 1);
  EXPECT_EQ(e["episode_number"], 2);
  EXPECT_EQ(e["runtime"], "2");
  e = cardOf(add({.kind = "episode", .title = "E", .season = 12, .episode = 305}));
  EXPECT_EQ(e["label"], "S12 E305");

  int64_t album = add({.kind = "album", .title = "A", .artist = "Band"});
  json t = cardOf(add({.kind = "track",
                       .title = "S",
                       .parent = album,
                       .artist = "Band",
                       .album = "A",
                       .track = 4,
                       .duration = 245.9}));
  EXPECT_EQ(t["duration"], 245);
  // Checks that the duration is sent as an integer rather than as 245.0, after the fraction is
  // cut.
  EXPECT_TRUE(t["duration"].is_number_integer());
  EXPECT_EQ(t["track"], 4);
  EXPECT_EQ(t["album"], "A");
  EXPECT_EQ(cardOf(album)["artist"], "Band");
}

// Counts must come only from this series's own children; the second series and the empty one show
// that no counts leak from other rows.
TEST_F(Cards, SeriesCountsOnlyItsOwnSeasonsAndEpisodes) {
  auto show = series("Show", 2, 3);
  auto other = series("Other", 1, 4);
  int64_t empty = add({.kind = "series", .title = "Empty"});
  struct Case {
    const char* name;
    int64_t id;
    int seasons, episodes;
  } cases[] = {{"two by three", show[0], 2, 6},
               {"one by four", other[0], 1, 4},
               {"no seasons", empty, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = cardOf(c.id);
    EXPECT_EQ(s["total_seasons"], c.seasons);
    EXPECT_EQ(s["total_episodes"], c.episodes);
  }
}

// Numbers and texts a damaged or hand-edited database may hold.
TEST_F(Cards, OddRowsStillGiveCards) {
  int64_t album = add({.kind = "album", .title = "A"});
  int64_t huge = add({.kind = "track", .title = "Huge", .parent = album});
  // These values go straight into the column with SQL, since such rows can exist in a damaged
  // database.
  exec("UPDATE items SET duration=1e300 WHERE id=?", {huge});
  int64_t tiny = add({.kind = "track", .title = "Tiny", .parent = album});
  exec("UPDATE items SET duration=-1e300 WHERE id=?", {tiny});
  int64_t word = add({.kind = "movie", .title = "Word"});
  // Text in numeric columns must still give a card, with an empty runtime.
  exec("UPDATE items SET duration='long', runtime='n/a' WHERE id=?", {word});
  int64_t inf = add({.kind = "movie", .title = "Inf"});
  // A literal beyond the double range is expected to act like infinity here and clamp to kMax
  // minutes.
  exec("UPDATE items SET duration=9e999 WHERE id=?", {inf});

  EXPECT_EQ(cardOf(huge)["duration"], kMax);
  EXPECT_EQ(cardOf(tiny)["duration"], kMin);
  EXPECT_EQ(cardOf(word)["runtime"], "");
  EXPECT_EQ(cardOf(inf)["runtime"], "9223372036854775807");
}

// Zero, negative, absent and extreme ids all find nothing, and an empty id list gives an empty
// array rather than null.
TEST_F(Cards, ItemOfIdsThatAreNotThere) {
  add({.title = "Only"});
  for (int64_t id : {int64_t{0}, int64_t{-1}, int64_t{999999}, kMin, kMax}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(api::item(ctx(), id));
  }
  EXPECT_EQ(api::cards(ctx(), request(), {}), json::array());
}

TEST_F(Cards, PosterAndBackdropFallBack) {
  struct Case {
    const char* name;
    std::string poster, backdrop;
    const char* posterEnds;    // "" : empty
    const char* backdropEnds;  // "" : empty
  } cases[] = {
      {"neither", "", "", "", ""},
      {"poster only", "/p.jpg", "", "/poster", "/poster"},
      {"backdrop only", "", "/b.jpg", "", "/backdrop"},
      {"both", "/p.jpg", "/b.jpg", "/poster", "/backdrop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = add({.title = c.name, .poster = c.poster, .backdrop = c.backdrop});
    json card = cardOf(id);
    for (auto [key, ends] : {std::pair{"poster", c.posterEnds}, {"backdrop", c.backdropEnds}}) {
      SCOPED_TRACE(key);
      std::string url = card[key];
      // An empty expected suffix in the table means the URL itself must be empty.
      if (*ends == 0) {
        EXPECT_EQ(url, "");
        continue;
      }
      // The URL path is built from the item id and the image role, not from the stored file name.
      std::string path = "/img/" + std::to_string(id) + ends;
      // rfind at position 0 works as a prefix test, and the expiry parameter must come right after
      // the path.
      EXPECT_EQ(url.rfind("http://media.example:8096" + path + "?e=", 0), 0u) << url;
      // Runs the same signature check the media handler applies, so a card never carries a URL
      // that handler would reject.
      EXPECT_TRUE(verifies(url)) << url;
    }
    // With a poster but no backdrop, the backdrop falls back to the very same poster URL.
    if (*c.posterEnds && !*c.backdropEnds) {
      EXPECT_EQ(card["poster"], card["backdrop"]);
    }
  }
}

TEST_F(Cards, ImageURLsStayTheSameForAWholeDay) {
  int64_t id = add({.title = "Pic", .poster = "/p.jpg", .backdrop = "/b.jpg"});
  auto it = *api::item(ctx(), id);
  auto r = request();
  // 20000 whole days after the epoch, a multiple of 86400 seconds, which is a UTC midnight.
  const int64_t day = 20000 * 86400;  // a UTC midnight
  auto at = [&](int64_t t, const char* which = "poster") {
    return api::imgURLAt(ctx(), r, it, which, t);
  };
  // std::stoll stops at the first non-digit, so any parameters after e are ignored.
  auto expiry = [&](const std::string& url) { return std::stoll(url.substr(url.find("?e=") + 3)); };
  // Every moment within one UTC day gives the same URL, which lets clients cache images for the
  // whole day.
  EXPECT_EQ(at(day), at(day + 86399));
  EXPECT_EQ(at(day + 1), at(day + 43200));
  // The expiry is the start of the day plus 30 days, so a URL made at day+86399 lives one second
  // over 29 days, and one made at midnight lives a full 30 days.
  EXPECT_EQ(expiry(at(day)), day + 30 * 86400);
  EXPECT_EQ(expiry(at(day + 86400)), expiry(at(day)) + 86400);
  // One second before midnight still belongs to the previous day and its expiry.
  EXPECT_EQ(expiry(at(day - 1)), expiry(at(day)) - 86400);
  EXPECT_NE(at(day, "poster"), at(day, "backdrop"));
  // Any "which" but backdrop means the poster.
  EXPECT_EQ(at(day, "thumb"), at(day, "poster"));
  // Valid for 29 to 30 days from when it was made, and never after.
  for (int64_t made : {day, day + 86399}) {
    SCOPED_TRACE(made);
    http::Request req = requestFor(at(made));
    std::string key = ctx().StreamKeys.get();
    // checkSigned is passed an explicit now, and it accepts up to and including the expiry second.
    EXPECT_TRUE(api::checkSigned(key, req, made));
    EXPECT_TRUE(api::checkSigned(key, req, day + 30 * 86400));
    EXPECT_FALSE(api::checkSigned(key, req, day + 30 * 86400 + 1));
  }
  // The host is the client's own, scheme included.
  http::Request tls = request("host.example");
  // The uppercase value still yields an https URL, and the Host is used as given, without a port.
  tls.headers.set("X-Forwarded-Proto", "HTTPS");
  EXPECT_EQ(api::imgURLAt(ctx(), tls, it, "poster", day).rfind("https://host.example/img/", 0), 0u);
  // A card made now carries today's URL.
  EXPECT_EQ(cardOf(id)["poster"], api::imgURL(ctx(), r, it, "poster"));
}

}  // namespace
}  // namespace mirvado::catalog_test
