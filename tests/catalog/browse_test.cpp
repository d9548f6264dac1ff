// Search, details and music over HTTP against a real database, and the user
// guard in front of every catalog endpoint.
#include <algorithm>
#include <set>

#include "api/catalog.h"
#include "catalog/fixture.h"

namespace mirvado::catalog_test {
namespace {

// The whole body is compared, so the flag, the error code and the wording all have to stay exactly
// as written here; a search with no usable text must answer 400 with it.
const json kMissingQuery = {
    {"ok", false}, {"error", "MISSING_QUERY"}, {"message", "Type something to search."}};
// Details and the album view of music answer 404 with this body, whatever the reason the id has no
// details.
const json kTitleGone = {
    {"ok", false}, {"error", "NOT_FOUND"}, {"message", "This title is no longer in the library."}};
// Every catalog endpoint answers 401 with this body when the request has no session the server
// accepts.
const json kSignedOut = {{"ok", false},
                         {"error", "INVALID_SESSION"},
                         {"message", "You are signed out on this device. Please sign in again."}};

class Guard : public CatalogFixture {};

// Each endpoint is tried three times without a valid session and must answer 401, then once
// through the fixture's own request, which must answer 200. The final 200 check is what keeps the
// test from passing if the path itself is wrong.
TEST_F(Guard, EveryCatalogEndpointNeedsASession) {
  // A real movie, so that details and play get an id that exists and their final 200 tests a
  // working request, not a missing title.
  int64_t film = add({.title = "Film", .path = "/m/film.mkv"});
  const std::string id = "id=" + std::to_string(film);
  struct Case {
    // The name is the request path, so the ".php" aliases are checked alongside the plain paths.
    const char* name;
    std::string query;
  } cases[] = {
      {"home", ""},          {"latest-movies", ""}, {"movies", ""},
      {"latest-series", ""}, {"series", ""},        {"search", "q=Film"},
      {"details", id},       {"music", ""},         {"music", "view=artists"},
      {"play", id},          {"home.php", ""},      {"play.php", id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, {"search", "q=Film"} gives "search?q=Film", while an empty query gives the bare
    // name "home".
    const std::string target = c.query.empty() ? c.name : std::string(c.name) + "?" + c.query;
    // Three refusals: no Authorization header, a bearer token the server does not know, and the
    // fixture's own token under the Basic scheme. The last shows that the scheme matters as well
    // as the token.
    for (const auto& headers :
         {testing::HeaderList{},
          testing::HeaderList{{"Authorization", "Bearer " + accounts_test::kUnknownToken}},
          testing::HeaderList{{"Authorization", "Basic " + token}}}) {
      Reply r = send("GET", target, "", headers);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, kSignedOut);
    }
    // The message calls get a second time only to print the raw body when the status is wrong.
    EXPECT_EQ(get(target).status, 200) << get(target).raw.body;
  }
}

class Search : public CatalogFixture {
 protected:
  // The caller writes the whole query string, including "q=", so malformed and missing parameters
  // can be sent as well.
  Reply search(const std::string& query, std::optional<int64_t> asProfile = std::nullopt) {
    return get("search", query, asProfile);
  }
  // Gives the data object of a successful search, which holds the movies, series, albums and
  // tracks arrays.
  json groups(const std::string& q, std::optional<int64_t> asProfile = std::nullopt) {
    Reply r = search("q=" + q, asProfile);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return r.body["data"];
  }
  // Titles are kept in reply order, so comparing them checks the sort as well as the set.
  static std::vector<std::string> titles(const json& list) {
    std::vector<std::string> out;
    for (const json& c : list) out.push_back(c["title"]);
    return out;
  }
};

TEST_F(Search, MissingQuery) {
  // Covered: a missing q, an empty q, and a q made only of percent-encoded blanks, which shows the
  // value is decoded and trimmed before the check. Also covered: an unrelated parameter, and "Q",
  // which does not count as q.
  for (const char* q :
       {"", "q=", "q=%20%20%20", "q=%09", "q=%20%0A%20", "q=%E3%80%80", "other=x", "Q=star"}) {
    SCOPED_TRACE(q);
    Reply r = search(q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kMissingQuery);
  }
}

// Matching is case-insensitive and by substring. A movie matches on title ("lone STAR"), overview
// ("Zed") or genres ("Superstars"). An album matches on its title or artist but not its genres:
// "Other", with genre "star", is left out.
TEST_F(Search, GroupsAndOrder) {
  add({.kind = "movie", .title = "Star Wars"});
  add({.kind = "movie", .title = "lone STAR"});
  add({.kind = "movie", .title = "Zed", .overview = "They star in it"});
  add({.kind = "movie", .title = "Bravo", .genres = "Superstars"});
  add({.kind = "movie", .title = "Nothing here"});
  add({.kind = "series", .title = "Starman"});
  // The season and episode are renamed to match below, yet only the series kind appears in the
  // series group.
  auto show = series("Dull", 1, 1);
  exec("UPDATE items SET title='Star season' WHERE id=?", {show[1]});
  exec("UPDATE items SET title='Star episode' WHERE id=?", {show[2]});
  int64_t a1 = add({.kind = "album", .title = "Zoo", .artist = "Starlight"});
  int64_t a2 = add({.kind = "album", .title = "Alpha", .artist = "Starlight"});
  add({.kind = "album", .title = "Other", .genres = "star", .artist = "Moon"});
  add({.kind = "track",
       .title = "t3",
       .parent = a1,
       .artist = "Starlight",
       .album = "Zoo",
       .track = 3});
  add({.kind = "track",
       .title = "t1",
       .parent = a1,
       .artist = "Starlight",
       .album = "Zoo",
       .track = 1});
  add({.kind = "track",
       .title = "t2",
       .parent = a2,
       .artist = "Starlight",
       .album = "Alpha",
       .track = 2});
  add({.kind = "track",
       .title = "Starry",
       .parent = a2,
       .artist = "Abba",
       .album = "Alpha",
       .track = 9});
  add({.kind = "track", .title = "x", .artist = "Moon", .album = "Star dust", .track = 1});

  // The padding spaces are trimmed: "Star Wars" matches, which " star " with its spaces kept would
  // not. Movies sort by plain byte order of title, so "Zed" comes before "lone STAR".
  json g = groups("%20star%20");
  EXPECT_EQ(titles(g["movies"]),
            (std::vector<std::string>{"Bravo", "Star Wars", "Zed", "lone STAR"}));
  EXPECT_EQ(titles(g["series"]), (std::vector<std::string>{"Starman"}));
  EXPECT_EQ(titles(g["albums"]), (std::vector<std::string>{"Alpha", "Zoo"}));
  // By artist, album, then track number.
  EXPECT_EQ(titles(g["tracks"]), (std::vector<std::string>{"Starry", "x", "t2", "t1", "t3"}));
  // Each card carries its kind as "type".
  EXPECT_EQ(g["tracks"][0]["type"], "track");

  // With no match, all four groups are still present as empty arrays rather than left out.
  json none = groups("qqqq");
  EXPECT_EQ(none, (json{{"movies", json::array()},
                        {"series", json::array()},
                        {"albums", json::array()},
                        {"tracks", json::array()}}));
}

// "%", "_" and "\" are SQL LIKE wildcards and escapes, and the query must match them as plain
// characters. For example, "0% L" finds only "100% Love"; with "%" as a wildcard it would also
// find "Plain 1000 Love". "%%" and "__" find nothing, where wildcards would match almost every
// title.
TEST_F(Search, TextIsMatchedLiterally) {
  add({.kind = "movie", .title = "100% Love"});
  add({.kind = "movie", .title = "50_50"});
  add({.kind = "movie", .title = "Back\\slash"});
  add({.kind = "movie", .title = "Plain 1000 Love"});
  add({.kind = "movie", .title = "5050 X"});
  add({.kind = "series", .title = "Percent % Show"});
  add({.kind = "series", .title = "Other Show"});
  add({.kind = "album", .title = "Alb_um", .artist = "A"});
  add({.kind = "album", .title = "Album", .artist = "A"});
  add({.kind = "track", .title = "T", .artist = "Art%ist"});
  add({.kind = "track", .title = "T", .artist = "Artist"});
  struct Case {
    const char* q;  // encoded for the URL
    std::vector<std::string> movies, series, albums;
    size_t tracks;
  } cases[] = {
      {"%25", {"100% Love"}, {"Percent % Show"}, {}, 1},
      {"_", {"50_50"}, {}, {"Alb_um"}, 0},
      {"0_5", {"50_50"}, {}, {}, 0},
      {"0%25%20L", {"100% Love"}, {}, {}, 0},
      {"%5C", {"Back\\slash"}, {}, {}, 0},
      {"%5Cs", {"Back\\slash"}, {}, {}, 0},
      {"%25%25", {}, {}, {}, 0},
      {"__", {}, {}, {}, 0},
      {"LOVE", {"100% Love", "Plain 1000 Love"}, {}, {}, 0},
  };
  // Each case checks all four groups at once, so a match leaking into the wrong group fails as
  // well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    json g = groups(c.q);
    EXPECT_EQ(titles(g["movies"]), c.movies);
    EXPECT_EQ(titles(g["series"]), c.series);
    EXPECT_EQ(titles(g["albums"]), c.albums);
    EXPECT_EQ(g["tracks"].size(), c.tracks);
  }
  EXPECT_EQ(api::likeAnywhere("a%b_c\\d"), "%a\\%b\\_c\\\\d%");
}

// The default is 30 per group; the limit is raised to 5 when below and cut to 60 when above, and
// text that is not a number falls back to 30. The same limit applies to movies and tracks.
TEST_F(Search, LimitPerGroup) {
  for (int i = 0; i < 70; ++i) {
    // The three-digit suffixes 100 to 169 make text order equal number order, so "Match 100" first
    // in every case shows the sort is applied before the cut.
    add({.kind = "movie", .title = "Match " + std::to_string(100 + i)});
    add({.kind = "track", .title = "Match", .artist = "A", .track = i});
  }
  struct Case {
    const char* query;
    size_t n;
  } cases[] = {{"", 30},          {"&limit=1", 5},    {"&limit=-9", 5},
               {"&limit=5", 5},   {"&limit=17", 17},  {"&limit=60", 60},
               {"&limit=61", 60}, {"&limit=100", 60}, {"&limit=60000", 60},
               {"&limit=x", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = search(std::string("q=match") + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["data"]["movies"].size(), c.n);
    EXPECT_EQ(r.body["data"]["tracks"].size(), c.n);
    EXPECT_EQ(r.body["data"]["movies"][0]["title"], "Match 100");
  }
}

// For a kids profile, movies and series are kept only when the expectations below allow them. "Fun
// Family" is kept by its Family genre, "Fun Kids" by sitting in the kids library, and "Fun Toon"
// by Animation. Albums and tracks come back unchanged.
TEST_F(Search, KidsProfileFiltersMoviesAndSeriesOnly) {
  // The true arguments make a kids library and a kids profile, as the expectations below rely on.
  int64_t kidsLib = library(true);
  int64_t kid = profile(true);
  add({.kind = "movie", .title = "Fun Family", .genres = "Family"});
  add({.kind = "movie", .title = "Fun Kids", .library = kidsLib});
  add({.kind = "movie", .title = "Fun Grim", .genres = "Horror"});
  add({.kind = "series", .title = "Fun Toon", .genres = "Animation, Comedy"});
  add({.kind = "series", .title = "Fun Crime", .genres = "Crime"});
  add({.kind = "album", .title = "Fun Album", .genres = "Metal"});
  add({.kind = "track", .title = "Fun Track", .genres = "Metal"});
  json all = groups("fun");
  EXPECT_EQ(titles(all["movies"]),
            (std::vector<std::string>{"Fun Family", "Fun Grim", "Fun Kids"}));
  EXPECT_EQ(titles(all["series"]), (std::vector<std::string>{"Fun Crime", "Fun Toon"}));
  json kids = groups("fun", kid);
  EXPECT_EQ(titles(kids["movies"]), (std::vector<std::string>{"Fun Family", "Fun Kids"}));
  EXPECT_EQ(titles(kids["series"]), (std::vector<std::string>{"Fun Toon"}));
  EXPECT_EQ(kids["albums"], all["albums"]);
  EXPECT_EQ(kids["tracks"], all["tracks"]);
  // Shows the two equalities above compare real results, not two empty groups.
  EXPECT_EQ(kids["albums"].size(), 1u);
}

class Details : public CatalogFixture {
 protected:
  Reply details(int64_t id) { return get("details", "id=" + std::to_string(id)); }
};

// Only movies, series and albums have details. Episodes, seasons, tracks, unknown kinds and every
// bad id share one 404, including zero, negative values, text, a value past 64 bits and a missing
// id.
TEST_F(Details, NotFound) {
  auto show = series("Show", 1, 1);
  int64_t album = add({.kind = "album", .title = "A"});
  int64_t track = add({.kind = "track", .title = "T", .parent = album});
  int64_t odd = add({.kind = "trailer", .title = "X"});
  struct Case {
    const char* name;
    std::string query;
  } cases[] = {
      {"episode", "id=" + std::to_string(show[2])},
      {"season", "id=" + std::to_string(show[1])},
      {"track", "id=" + std::to_string(track)},
      {"unknown kind", "id=" + std::to_string(odd)},
      {"no such id", "id=999999"},
      {"zero", "id=0"},
      {"negative", "id=-1"},
      {"not a number", "id=abc"},
      {"too big", "id=99999999999999999999999"},
      {"missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get("details", c.query);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kTitleGone);
  }
}

// The film's first genre is Drama, and the genre match is by substring ignoring case: the
// odd-numbered D movies match through "melodrama". The five Comedy, Crime movies share only the
// film's second genre and are never drawn. The Drama series is not a movie and the film never
// suggests itself, leaving 15 candidates for 12 places.
TEST_F(Details, MovieWithSuggestions) {
  int64_t film =
      add({.kind = "movie", .title = "Film", .genres = "Drama, Crime", .poster = "/p.jpg"});
  std::set<int64_t> dramas;
  for (int i = 0; i < 15; ++i)
    dramas.insert(add({.kind = "movie",
                       .title = "D" + std::to_string(i),
                       .genres = i % 2 ? "Crime, melodrama" : "Drama"}));
  for (int i = 0; i < 5; ++i) add({.kind = "movie", .title = "C", .genres = "Comedy, Crime"});
  add({.kind = "series", .title = "S", .genres = "Drama"});

  Reply r = details(film);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["type"], "movie");
  const json& it = r.body["data"]["item"];
  EXPECT_EQ(it["id"], film);
  // Fields with no data in the library come out as fixed defaults: an empty cast, empty trailer
  // fields, an empty country and quality "HD".
  EXPECT_EQ(it["cast"], json::array());
  EXPECT_EQ(it["trailer_url"], "");
  EXPECT_EQ(it["youtube_trailer_id"], "");
  EXPECT_EQ(it["country"], "");
  EXPECT_EQ(it["quality"], "HD");
  // The poster is given as a signed URL that the fixture's check accepts.
  EXPECT_TRUE(verifies(it["poster"]));
  EXPECT_FALSE(r.body["data"].contains("seasons"));
  EXPECT_FALSE(r.body["data"].contains("tracks"));

  // Up to 12 other movies sharing the first genre, in random order.
  std::set<std::vector<int64_t>> orders;
  // Eight draws from 15 candidates: all eight orders being equal would be vanishingly unlikely if
  // the order is shuffled, so more than one order is required.
  for (int i = 0; i < 8; ++i) {
    auto got = ids(details(film).body["data"]["suggestions"]);
    EXPECT_EQ(got.size(), 12u);
    for (int64_t id : got) EXPECT_TRUE(dramas.count(id)) << id;
    orders.insert(got);
  }
  EXPECT_GT(orders.size(), 1u);
}

// " , Crime" trims to a blank first genre. Alone in the library, the film gets no suggestions.
TEST_F(Details, SuggestionsWithoutGenre) {
  int64_t only = add({.kind = "movie", .title = "Alone", .genres = " , Crime"});
  EXPECT_EQ(details(only).body["data"]["suggestions"], json::array());
  int64_t other = add({.kind = "movie", .title = "Other", .genres = "Western"});
  add({.kind = "series", .title = "Show"});
  // A blank first genre asks for any other movie.
  EXPECT_EQ(ids(details(only).body["data"]["suggestions"]), (std::vector<int64_t>{other}));
  // "Western" shares nothing with the first.
  EXPECT_EQ(details(other).body["data"]["suggestions"], json::array());
}

// Seasons come out by season number whatever the insert order. Episodes come out by episode number
// and then title, so "Alpha" comes before "Zulu", both episode 1. The totals count the empty
// season 3 and all four episodes.
TEST_F(Details, SeriesWithSeasonsAndEpisodes) {
  int64_t show = add({.kind = "series", .title = "Show", .poster = "/s.jpg"});
  // Seasons written out of order; one with a poster of its own, one empty.
  int64_t s2 = add(
      {.kind = "season", .title = "Season 2", .parent = show, .poster = "/own.jpg", .season = 2});
  int64_t s1 = add({.kind = "season", .title = "Season 1", .parent = show, .season = 1});
  int64_t s3 = add({.kind = "season", .title = "Season 3", .parent = show, .season = 3});
  int64_t e12 = add({.kind = "episode", .title = "b", .parent = s1, .season = 1, .episode = 2});
  int64_t e11b = add({.kind = "episode", .title = "Zulu", .parent = s1, .season = 1, .episode = 1});
  int64_t e11a =
      add({.kind = "episode", .title = "Alpha", .parent = s1, .season = 1, .episode = 1});
  int64_t e21 = add({.kind = "episode", .title = "c", .parent = s2, .season = 2, .episode = 1});
  add({.kind = "series", .title = "Other", .genres = ""});

  Reply r = details(show);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["type"], "series");
  const json& d = r.body["data"];
  EXPECT_EQ(d["item"]["total_seasons"], 3);
  EXPECT_EQ(d["item"]["total_episodes"], 4);
  const json& seasons = d["seasons"];
  ASSERT_EQ(ids(seasons), (std::vector<int64_t>{s1, s2, s3}));
  EXPECT_EQ(seasons[0]["season_number"], 1);
  EXPECT_EQ(seasons[1]["title"], "Season 2");
  // Every season shows the series poster, even season 2, which has one of its own.
  for (const json& s : seasons) EXPECT_EQ(s["poster"], d["item"]["poster"]);
  EXPECT_EQ(ids(seasons[0]["episodes"]), (std::vector<int64_t>{e11a, e11b, e12}));
  EXPECT_EQ(ids(seasons[1]["episodes"]), (std::vector<int64_t>{e21}));
  EXPECT_EQ(seasons[2]["episodes"], json::array());
  for (const json& s : seasons)
    for (const json& e : s["episodes"]) {
      EXPECT_EQ(e["series_id"], show);
      EXPECT_EQ(e["series_title"], "Show");
      EXPECT_EQ(e["type"], "episode");
    }
  // A season object has exactly five fields; a new field would have to be added here.
  EXPECT_EQ(seasons[0].size(), 5u);

  // Without a series poster every season shows "".
  exec("UPDATE items SET poster='' WHERE id=?", {show});
  Reply posterless = details(show);
  EXPECT_EQ(posterless.body["data"]["seasons"].size(), 3u);
  for (const json& s : posterless.body["data"]["seasons"]) EXPECT_EQ(s["poster"], "");
  int64_t empty = add({.kind = "series", .title = "Bare"});
  EXPECT_EQ(details(empty).body["data"]["seasons"], json::array());
}

// Tracks come out by track number and then title. The track with no parent belongs to no album and
// must not appear.
TEST_F(Details, AlbumTracks) {
  int64_t album = add({.kind = "album", .title = "A", .artist = "Band"});
  int64_t t2 = add({.kind = "track", .title = "two", .parent = album, .track = 2});
  int64_t t1b = add({.kind = "track", .title = "b", .parent = album, .track = 1});
  int64_t t1a = add({.kind = "track", .title = "a", .parent = album, .track = 1});
  add({.kind = "track", .title = "elsewhere", .track = 1});
  Reply r = details(album);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["type"], "album");
  EXPECT_EQ(ids(r.body["data"]["tracks"]), (std::vector<int64_t>{t1a, t1b, t2}));
  EXPECT_FALSE(r.body["data"].contains("seasons"));
  EXPECT_EQ(r.body["data"]["item"]["artist"], "Band");
}

class Music : public CatalogFixture {
 protected:
  Reply music(const std::string& query) { return get("music", query); }
};

// Artists come only from albums, so "Aardvark", which has only a track, is left out. Names are
// grouped exactly but sorted ignoring case. An artist's poster comes from its lowest-id album: for
// "beta" that album has none, so it shows "" even though a later album has one.
TEST_F(Music, Artists) {
  add({.kind = "album", .title = "One", .artist = "beta"});
  add({.kind = "album", .title = "Two", .artist = "beta", .poster = "/later.jpg"});
  int64_t upper = add({.kind = "album", .title = "Up", .artist = "Beta", .poster = "/b.jpg"});
  add({.kind = "album", .title = "Z", .artist = "alpha"});
  add({.kind = "album", .title = "Y", .artist = "Gamma"});
  add({.kind = "track", .title = "T", .artist = "Aardvark"});

  // Under view=artists the artist parameter is ignored, and the list is the same.
  for (const char* q : {"view=artists", "view=artists&artist=beta"}) {
    SCOPED_TRACE(q);
    Reply r = music(q);
    ASSERT_EQ(r.status, 200);
    const json& list = r.body["data"];
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (json{{"name", "alpha"}, {"albums", 1}, {"poster", ""}}));
    // Differing only in case: two artists, next to each other.
    std::set<std::string> middle = {list[1]["name"], list[2]["name"]};
    EXPECT_EQ(middle, (std::set<std::string>{"beta", "Beta"}));
    for (int i : {1, 2}) {
      if (list[i]["name"] == "beta") {
        EXPECT_EQ(list[i]["albums"], 2);
        EXPECT_EQ(list[i]["poster"], "");  // its lowest id has no poster
      } else {
        EXPECT_EQ(list[i]["albums"], 1);
        // The poster path names the album it came from, and the whole URL is signed.
        EXPECT_EQ(requestFor(list[i]["poster"]).path, "/img/" + std::to_string(upper) + "/poster");
        EXPECT_TRUE(verifies(list[i]["poster"]));
      }
    }
    EXPECT_EQ(list[3]["name"], "Gamma");
  }
}

// An artist's albums come out by year and then title: 1990 first, then "A" before "B" from 2001.
// "band" is a different artist, and an album-less track changes nothing.
TEST_F(Music, AlbumsOfAnArtist) {
  int64_t b = add({.kind = "album", .title = "B", .year = "2001", .artist = "Band"});
  int64_t a = add({.kind = "album", .title = "A", .year = "2001", .artist = "Band"});
  int64_t old = add({.kind = "album", .title = "Z", .year = "1990", .artist = "Band"});
  add({.kind = "album", .title = "C", .year = "1980", .artist = "band"});
  add({.kind = "track", .title = "T", .artist = "Band"});
  EXPECT_EQ(ids(music("artist=Band").body["data"]), (std::vector<int64_t>{old, a, b}));
  // An unknown view with an artist still gives that artist's albums.
  EXPECT_EQ(ids(music("view=other&artist=Band").body["data"]), (std::vector<int64_t>{old, a, b}));
  EXPECT_EQ(music("artist=Nobody").body, (json{{"ok", true}, {"data", json::array()}}));
  // "%25" decodes to "%", which is matched as a literal artist name, not as a wildcard.
  EXPECT_EQ(music("artist=%25").body["data"], json::array());
}

// 520 albums, newest id first. The default is 100; the limit is raised to 1 and cut to 500, and
// text that is not a number falls back to 100. An unknown view or an empty artist also gives this
// list, and the movie never appears.
TEST_F(Music, NewestAlbums) {
  std::vector<int64_t> albums;
  for (int i = 0; i < 520; ++i) albums.push_back(add({.kind = "album", .title = "A"}));
  add({.kind = "movie", .title = "M"});
  // Ids grow with each insert, so reversing gives the expected newest-first order.
  std::reverse(albums.begin(), albums.end());
  struct Case {
    const char* query;
    size_t n;
  } cases[] = {{"", 100},           {"view=nope", 100},  {"artist=", 100},   {"limit=0", 1},
               {"limit=-4", 1},     {"limit=7", 7},      {"limit=500", 500}, {"limit=501", 500},
               {"limit=1000", 500}, {"limit=5000", 500}, {"limit=x", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = music(c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ids(r.body["data"]), std::vector<int64_t>(albums.begin(), albums.begin() + c.n));
  }
}

// view=album gives the same type and item as details for the same id, even for a movie. A missing,
// zero or unknown id gives the same 404 as details.
TEST_F(Music, AlbumViewIsDetails) {
  int64_t album = add({.kind = "album", .title = "A"});
  add({.kind = "track", .title = "t", .parent = album, .track = 1});
  int64_t film = add({.kind = "movie", .title = "Film"});
  for (int64_t id : {album, film}) {
    SCOPED_TRACE(id);
    Reply m = music("view=album&id=" + std::to_string(id));
    Reply d = get("details", "id=" + std::to_string(id));
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.body["type"], d.body["type"]);
    EXPECT_EQ(m.body["data"]["item"], d.body["data"]["item"]);
  }
  EXPECT_EQ(music("view=album&id=" + std::to_string(album)).body["data"]["tracks"].size(), 1u);
  for (const char* q : {"view=album", "view=album&id=0", "view=album&id=424242"}) {
    SCOPED_TRACE(q);
    Reply r = music(q);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kTitleGone);
  }
}

}  // namespace
}  // namespace mirvado::catalog_test
