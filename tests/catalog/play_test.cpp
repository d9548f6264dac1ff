// The play endpoint over HTTP against a real database: what is played, the
// signed stream and subtitle URLs (checked the way the media handler checks
// them), the subtitle slots, the resume rule per profile, and the MIME table.
#include "api/play.h"
#include "catalog/fixture.h"

namespace mirvado::catalog_test {
namespace {

// The whole error body is compared, so the message text is part of what these tests check.
const json kVideoNotFound = {
    {"ok", false}, {"error", "VIDEO_NOT_FOUND"}, {"message", "This file is no longer available."}};
const json kEpisodeNotFound = {
    {"ok", false}, {"error", "EPISODE_NOT_FOUND"}, {"message", "This series has no episodes yet."}};

// The type is taken from the text after the last dot of the last path element, with either slash
// or backslash as separator, in any letter case. A dot inside a directory name does not count,
// while a name like ".mkv" does. Anything unmatched, including a trailing space or an empty
// extension, gives video/mp4.
TEST(MimeFor, ByExtensionOfTheLastElement) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/m/a.ts", "video/mp2t"},        {"/m/a.m2ts", "video/mp2t"},
      {"/m/a.mkv", "video/x-matroska"}, {"/m/a.MKV", "video/x-matroska"},
      {"/m/a.avi", "video/x-msvideo"},  {"/m/a.webm", "video/webm"},
      {"/m/a.mp3", "audio/mpeg"},       {"/m/a.Mp3", "audio/mpeg"},
      {"/m/a.aac", "audio/mp4"},        {"/m/a.m4a", "audio/mp4"},
      {"/m/a.flac", "audio/flac"},      {"/m/a.ogg", "audio/ogg"},
      {"/m/a.opus", "audio/ogg"},       {"/m/a.wav", "audio/wav"},
      {"/m/a.mp4", "video/mp4"},        {"/m/a.mov", "video/mp4"},
      {"/m/a.wma", "video/mp4"},        {"/m/a.mpeg", "video/mp4"},
      {"/m/a.mkv.mp3", "audio/mpeg"},   {"/m/a.mp3.mkv", "video/x-matroska"},
      {"/m/noext", "video/mp4"},        {"", "video/mp4"},
      {"/m.mkv/file", "video/mp4"},     {"C:\\m.mp3\\file", "video/mp4"},
      {"C:\\m\\a.flac", "audio/flac"},  {"/m/.mkv", "video/x-matroska"},
      {"/m/a.", "video/mp4"},           {"/m/a.mkv ", "video/mp4"},
      {"/m/a.mkvx", "video/mp4"},       {"/m/a.kv", "video/mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(api::mimeFor(c.path), c.want);
  }
}

class Play : public CatalogFixture {
 protected:
  Reply play(const std::string& query, std::optional<int64_t> asProfile = std::nullopt) {
    return get("play", query, asProfile);
  }
  Reply play(int64_t id, std::optional<int64_t> asProfile = std::nullopt) {
    return play("id=" + std::to_string(id), asProfile);
  }
  // Like `home` in the home tests, the status check is non-fatal, so `data` is still returned
  // after a failure.
  json data(int64_t id, std::optional<int64_t> asProfile = std::nullopt) {
    Reply r = play(id, asProfile);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return r.body["data"];
  }
};

// A movie's answer: the runtime is a string, the video type comes from the extension, and the
// resume position is 0 with no progress. All three subtitle slots are present and empty.
TEST_F(Play, MovieAnswer) {
  int64_t film = add({.kind = "movie",
                      .title = "Film",
                      .path = "/m/Film (1999).mkv",
                      .poster = "/p.jpg",
                      .runtime = 120});
  // The two clock readings bracket the request, so the expiry must fall between before + TTL and
  // after + TTL.
  const int64_t before = api::unixNow();
  Reply r = play(film);
  const int64_t after = api::unixNow();
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["type"], "movie");
  const json& d = r.body["data"];
  EXPECT_EQ(d["id"], film);
  EXPECT_EQ(d["title"], "Film");
  EXPECT_EQ(d["runtime"], "120");
  EXPECT_EQ(d["video_type"], "video/x-matroska");
  EXPECT_EQ(d["resume_position"], 0);
  EXPECT_EQ(d["subtitles"], (json{{"sq", ""}, {"en", ""}, {"it", ""}}));
  for (const char* k : {"subtitle_sq", "subtitle_en", "subtitle_it"}) EXPECT_EQ(d[k], "");

  std::string video = d["video"];
  // `rfind` at position 0 is a prefix test: the URL must start with the stream path for this id
  // followed by `?e=`.
  EXPECT_EQ(video.rfind(url("/stream/" + std::to_string(film)) + "?e=", 0), 0u) << video;
  http::Request req = requestFor(video);
  EXPECT_EQ(req.path, "/stream/" + std::to_string(film));
  int64_t e = std::stoll(req.query("e"));
  EXPECT_GE(e, before + api::kStreamTTL);
  EXPECT_LE(e, after + api::kStreamTTL);
  EXPECT_TRUE(verifies(video));
  EXPECT_TRUE(verifies(d["poster"]));
  // The URL opens only its own path.
  req.path += "/sub/0";
  EXPECT_FALSE(api::checkSigned(ctx().StreamKeys.get(), req));
}

// A series plays its first episode by season and then episode number, not by the order rows were
// written. Here that is 1x1, added last. A series with no episode answers EPISODE_NOT_FOUND. Every
// other unplayable request answers VIDEO_NOT_FOUND, including a season, an album, a movie without
// a path, an unknown id, an id that is not a number and a missing id.
TEST_F(Play, WhatIsPlayed) {
  // A series whose seasons and episodes were written out of order.
  int64_t show = add({.kind = "series", .title = "Show"});
  int64_t s2 = add({.kind = "season", .title = "S2", .parent = show, .season = 2});
  add({.kind = "episode",
       .title = "2x1",
       .parent = s2,
       .path = "/t/21.mkv",
       .season = 2,
       .episode = 1});
  int64_t s1 = add({.kind = "season", .title = "S1", .parent = show, .season = 1});
  add({.kind = "episode",
       .title = "1x3",
       .parent = s1,
       .path = "/t/13.mkv",
       .season = 1,
       .episode = 3});
  int64_t first = add({.kind = "episode",
                       .title = "1x1",
                       .parent = s1,
                       .path = "/t/11.avi",
                       .season = 1,
                       .episode = 1});
  // `series` returns the series, its season and its episode, so other[2] is an episode.
  auto other = series("Other", 1, 1);
  int64_t emptySeasons = add({.kind = "series", .title = "Hollow"});
  add({.kind = "season", .title = "S1", .parent = emptySeasons, .season = 1});
  int64_t noSeasons = add({.kind = "series", .title = "Bare"});
  int64_t album = add({.kind = "album", .title = "A"});
  int64_t track =
      add({.kind = "track", .title = "T", .parent = album, .path = "/a/t.MP3", .duration = 245.9});
  int64_t pathless = add({.kind = "movie", .title = "Gone"});

  struct Case {
    const char* name;
    std::string query;
    int status;
    const char* type;  // of the played item, on success
    int64_t played;
    json error;
  } cases[] = {
      {"series plays its first episode", "id=" + std::to_string(show), 200, "episode", first, {}},
      {"episode itself", "id=" + std::to_string(other[2]), 200, "episode", other[2], {}},
      {"track", "id=" + std::to_string(track), 200, "track", track, {}},
      {"series with empty seasons", "id=" + std::to_string(emptySeasons), 404, "", 0,
       kEpisodeNotFound},
      {"series without seasons", "id=" + std::to_string(noSeasons), 404, "", 0, kEpisodeNotFound},
      {"season", "id=" + std::to_string(s1), 404, "", 0, kVideoNotFound},
      {"album", "id=" + std::to_string(album), 404, "", 0, kVideoNotFound},
      {"movie without a path", "id=" + std::to_string(pathless), 404, "", 0, kVideoNotFound},
      {"no such id", "id=987654", 404, "", 0, kVideoNotFound},
      {"not a number", "id=x1", 404, "", 0, kVideoNotFound},
      {"missing id", "", 404, "", 0, kVideoNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = play(c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.error);
      continue;
    }
    EXPECT_EQ(r.body["type"], c.type);
    EXPECT_EQ(r.body["data"]["id"], c.played);
    EXPECT_EQ(requestFor(r.body["data"]["video"]).path, "/stream/" + std::to_string(c.played));
  }
  json t = data(track);
  EXPECT_EQ(t["video_type"], "audio/mpeg");
  // The track's stored duration of 245.9 comes back as the integer 245.
  EXPECT_EQ(t["duration"], 245);
  EXPECT_EQ(data(show)["video_type"], "video/x-msvideo");
  EXPECT_EQ(data(show)["label"], "S1 E1");
}

// Slots are filled from the stored list by index. `sq` takes the first entry whose lang is "sq",
// and `it` takes the first with "it". `en` takes the first entry left over, whatever its language.
// So for de, it, en, sq the result is sq → 3, it → 1, en → 0, the German one. Any malformed entry
// empties all three slots, while a missing or null lang only means no language.
TEST_F(Play, SubtitleSlots) {
  // One hundred thousand nested brackets. The answer must still be 200, as `data` checks, with all
  // slots empty.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string stored;
    int sq, en, it;  // index of the subtitle in each slot, -1 for none
  } cases[] = {
      {"none", "", -1, -1, -1},
      {"empty list", "[]", -1, -1, -1},
      {"English, French, Albanian",
       R"([{"path":"/s/a.en.srt","lang":"en"},{"path":"/s/a.fr.srt","lang":"fr"},)"
       R"({"path":"/s/a.sq.srt","lang":"sq"}])",
       2, 0, -1},
      {"French, Albanian",
       R"([{"path":"/s/a.fr.srt","lang":"fr"},{"path":"/s/a.sq.srt","lang":"sq"}])", 1, 0, -1},
      {"two Albanian", R"([{"path":"a","lang":"sq"},{"path":"b","lang":"sq"}])", 0, 1, -1},
      {"Italian, English, Italian, unknown",
       R"([{"path":"a","lang":"it"},{"path":"b","lang":"en"},{"path":"c","lang":"it"},)"
       R"({"path":"d","lang":"xx"}])",
       -1, 1, 0},
      {"all three and more",
       R"([{"path":"a","lang":"de"},{"path":"b","lang":"it"},{"path":"c","lang":"en"},)"
       R"({"path":"d","lang":"sq"}])",
       3, 0, 1},
      {"upper-case code is no slot of its own", R"([{"path":"a","lang":"SQ"}])", -1, 0, -1},
      {"no lang", R"([{"path":"a"}])", -1, 0, -1},
      {"null lang", R"([{"path":"a","lang":null}])", -1, 0, -1},
      {"other keys are ignored", R"([{"path":"a","lang":"it","forced":true}])", -1, -1, 0},
      {"not JSON", "garbage", -1, -1, -1},
      {"cut short", R"([{"path":"a","lang":"en"})", -1, -1, -1},
      {"an object, not a list", R"({"path":"a","lang":"en"})", -1, -1, -1},
      {"a text", R"("en")", -1, -1, -1},
      {"null", "null", -1, -1, -1},
      {"numbers", "[1,2]", -1, -1, -1},
      {"a lang that is a number", R"([{"path":"a","lang":5}])", -1, -1, -1},
      {"a path that is a list", R"([{"path":["a"],"lang":"en"}])", -1, -1, -1},
      {"one good entry and one text", R"([{"path":"a","lang":"en"},"b"])", -1, -1, -1},
      {"nested lists", R"([[{"path":"a","lang":"en"}]])", -1, -1, -1},
      {"nested far too deep", deep, -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = add({.kind = "movie", .title = c.name, .path = "/m/x.mp4", .subtitles = c.stored});
    json d = data(id);
    for (auto [lang, index] : {std::pair{"sq", c.sq}, {"en", c.en}, {"it", c.it}}) {
      SCOPED_TRACE(lang);
      std::string got = d["subtitles"][lang];
      // Each slot appears twice: inside `subtitles` and as `subtitle_<lang>`, with the same URL.
      EXPECT_EQ(d[std::string("subtitle_") + lang], got);
      if (index < 0) {
        EXPECT_EQ(got, "");
        continue;
      }
      EXPECT_EQ(requestFor(got).path,
                "/stream/" + std::to_string(id) + "/sub/" + std::to_string(index));
      EXPECT_TRUE(verifies(got)) << got;
    }
    // `subtitles` holds exactly the three keys in every case, even when empty.
    EXPECT_EQ(d["subtitles"].size(), 3u);
  }
}

TEST_F(Play, ResumePosition) {
  struct Case {
    const char* name;
    std::optional<std::pair<double, double>> stored;  // position, duration
    double itemDuration;
    double want;
  } cases[] = {
      {"nothing stored", std::nullopt, 100, 0},
      {"50 of 100", std::pair{50.0, 100.0}, 0, 50},
      {"94.5 of 100", std::pair{94.5, 100.0}, 0, 94.5},
      {"95 of 100", std::pair{95.0, 100.0}, 0, 0},
      {"96 of 100", std::pair{96.0, 100.0}, 0, 0},
      {"stored duration wins over the item's", std::pair{96.0, 1000.0}, 100, 96},
      {"96 of the item's 100", std::pair{96.0, 0.0}, 100, 0},
      {"50 of the item's 100", std::pair{50.0, -3.0}, 100, 50},
      {"no duration anywhere", std::pair{500.25, 0.0}, 0, 500.25},
      {"fraction kept", std::pair{12.75, 0.0}, 0, 12.75},
      {"huge duration", std::pair{40.0, 1e300}, 0, 40},
      {"beyond a huge duration", std::pair{1e300, 1e300}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id =
        add({.kind = "movie", .title = c.name, .path = "/m/x.mp4", .duration = c.itemDuration});
    if (c.stored) progress(id, c.stored->first, c.stored->second);
    json d = data(id);
    EXPECT_DOUBLE_EQ(d["resume_position"].get<double>(), c.want);
  }
}

TEST_F(Play, ResumeIsPerProfile) {
  int64_t mine = profile(false);
  int64_t kids = profile(true);
  int64_t film = add({.kind = "movie", .title = "F", .path = "/m/f.mp4", .duration = 1000});
  progress(film, 300, 1000, mine);
  progress(film, 700, 1000, kids);
  // With no profile the main profile is read, which has no progress yet.
  EXPECT_EQ(data(film)["resume_position"], 0);
  EXPECT_EQ(data(film, mine)["resume_position"], 300);
  EXPECT_EQ(data(film, kids)["resume_position"], 700);
  // Another account's progress and profile ids count for nothing here.
  int64_t bob = makeUser("bob", "password2");
  // A row under bob's user id, even with profile 0, is not read for this account.
  exec("INSERT INTO progress(user_id,profile_id,item_id,position,duration) VALUES(?,0,?,444,0)",
       {bob, film});
  exec("INSERT INTO profiles(user_id,name,kids) VALUES(?,'b',0)", {bob});
  int64_t foreign = count("SELECT MAX(id) FROM profiles");
  // The foreign profile id falls back to the main profile. That profile is empty until the next
  // line stores 100.
  EXPECT_EQ(data(film, foreign)["resume_position"], 0);
  progress(film, 100, 1000, 0);
  EXPECT_EQ(data(film, foreign)["resume_position"], 100);

  // A series resumes its first episode.
  auto show = series("Show", 1, 2);
  // Progress is stored with duration 0, so the item's duration is used. After the update, 60 of
  // 1200 is well under the 95% cutoff.
  progress(show[2], 60, 0);
  exec("UPDATE items SET duration=1200 WHERE id=?", {show[2]});
  json d = data(show[0]);
  EXPECT_EQ(d["id"], show[2]);
  EXPECT_EQ(d["resume_position"], 60);
}

// Damaged rows answer normally instead of failing.
TEST_F(Play, OddStoredNumbers) {
  int64_t film = add({.kind = "movie", .title = "F", .path = "/m/f.mp4"});
  exec("UPDATE items SET duration='abc', runtime=1e300 WHERE id=?", {film});
  exec(
      "INSERT INTO progress(user_id,profile_id,item_id,position,duration) "
      "VALUES(?,0,?,'half','none')",
      {annID, film});
  json d = data(film);
  EXPECT_EQ(d["resume_position"], 0);
  EXPECT_EQ(d["runtime"], "9223372036854775807");
  // 9e999 is beyond the range of a double. The answer still succeeds, with `resume_position` null.
  exec("UPDATE progress SET position=9e999, duration=0");
  EXPECT_TRUE(data(film)["resume_position"].is_null());  // JSON has no infinity
}

}  // namespace
}  // namespace mirvado::catalog_test
