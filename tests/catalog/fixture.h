// A real server with a catalog for the browsing and play tests: the account
// fixture's server and database, one signed-in account, and helpers that write
// libraries, items and progress rows with plain SQL and call endpoints with GET
// and query parameters, the way the apps do.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "accounts/fixture.h"
#include "api/items.h"
#include "api/signing.h"
#include "http/message.h"

namespace mirvado::catalog_test {

using accounts_test::Reply;
using json = nlohmann::json;

// One items row; fields left alone take the column defaults.
struct Row {
  std::string kind = "movie";
  std::string title = "Untitled";
  std::optional<int64_t> parent;
  int64_t library = 0;  // 0: the fixture's ordinary library
  std::string genres;
  std::string overview;
  std::string year;
  std::string artist;
  std::string album;
  std::string path;
  std::string poster;
  std::string backdrop;
  std::string subtitles;
  int64_t season = 0;
  int64_t episode = 0;
  int64_t track = 0;
  int64_t runtime = 0;
  double duration = 0;
  std::string addedAt;  // "" : now
};

class CatalogFixture : public accounts_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    lib = library(false);
    // The account and its session are written directly: password hashing plays no
    // part in browsing, and the guard reads only these two rows.
    exec("INSERT INTO users(name,username,password_hash) VALUES('Ann A','ann','-')");
    annID = count("SELECT id FROM users WHERE username='ann'");
    token = api::randHex(32);
    exec("INSERT INTO sessions(user_id,device_type,device_id,token) VALUES(?,'phone','p1',?)",
         {annID, token});
    ASSERT_NE(token, "");
  }

  int64_t library(bool kids) {
    exec("INSERT INTO libraries(name,kind,path,kids) VALUES('lib','movies','/m',?)",
         {kids ? 1 : 0});
    return count("SELECT MAX(id) FROM libraries");
  }

  int64_t add(const Row& r) {
    static int serial = 0;
    exec(
        "INSERT INTO items(library_id,kind,parent_id,title,genres,overview,year,artist,album,"
        "path,poster,backdrop,subtitles,season,episode,track,runtime,duration,key,added_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,COALESCE(?,datetime('now')))",
        {r.library ? r.library : lib,
         r.kind,
         r.parent,
         r.title,
         r.genres,
         r.overview,
         r.year,
         r.artist,
         r.album,
         r.path,
         r.poster,
         r.backdrop,
         r.subtitles,
         r.season,
         r.episode,
         r.track,
         r.runtime,
         r.duration,
         "k" + std::to_string(++serial),
         r.addedAt.empty() ? store::Arg(nullptr) : store::Arg(r.addedAt)});
    return count("SELECT MAX(id) FROM items");
  }

  // A series with `seasons` seasons of `episodes` episodes each; returns the ids
  // (series first, then per season the season and its episodes).
  std::vector<int64_t> series(const std::string& title, int seasons, int episodes) {
    std::vector<int64_t> ids{add({.kind = "series", .title = title})};
    for (int s = 1; s <= seasons; ++s) {
      int64_t sid = add({.kind = "season",
                         .title = "Season " + std::to_string(s),
                         .parent = ids[0],
                         .season = s});
      ids.push_back(sid);
      for (int e = 1; e <= episodes; ++e) {
        ids.push_back(add({.kind = "episode",
                           .title = title + " " + std::to_string(s) + "x" + std::to_string(e),
                           .parent = sid,
                           .path = "/tv/" + title + std::to_string(s * 100 + e) + ".mkv",
                           .season = s,
                           .episode = e}));
      }
    }
    return ids;
  }

  // A progress row of the account (`profile` 0: the main profile), updated
  // `ago` seconds before now.
  void progress(int64_t item, double pos, double dur, int64_t profile = 0, int ago = 0) {
    exec(
        "INSERT INTO progress(user_id,profile_id,item_id,position,duration,updated_at) "
        "VALUES(?,?,?,?,?,datetime('now',?)) ON CONFLICT DO UPDATE SET position=excluded.position,"
        "duration=excluded.duration,updated_at=excluded.updated_at",
        {annID, profile, item, pos, dur, "-" + std::to_string(ago) + " seconds"});
  }

  // A profile of the account.
  int64_t profile(bool kids) {
    exec("INSERT INTO profiles(user_id,name,kids) VALUES(?,'p',?)", {annID, kids ? 1 : 0});
    return count("SELECT MAX(id) FROM profiles");
  }

  // GET /API_v2/<name>?<query> as the account, optionally for a profile.
  Reply get(const std::string& name, const std::string& query = "",
            std::optional<int64_t> asProfile = std::nullopt) {
    testing::HeaderList headers{{"Authorization", "Bearer " + token}};
    if (asProfile) headers.emplace_back("X-Profile-Id", std::to_string(*asProfile));
    return send("GET", query.empty() ? name : name + "?" + query, "", headers);
  }

  // The ids of a list of cards, in order.
  static std::vector<int64_t> ids(const json& list) {
    std::vector<int64_t> out;
    if (!list.is_array()) return out;
    for (const json& c : list) out.push_back(c.value("id", int64_t{-1}));
    return out;
  }

  // The request the media handler would see for an absolute signed URL.
  static http::Request requestFor(const std::string& url) {
    http::Request r;
    auto host = url.find("://");
    auto path = url.find('/', host == std::string::npos ? 0 : host + 3);
    auto q = url.find('?', path);
    r.path = url.substr(path, q == std::string::npos ? std::string::npos : q - path);
    r.rawPath = r.path;
    r.rawQuery = q == std::string::npos ? "" : url.substr(q + 1);
    r.target = r.path + "?" + r.rawQuery;
    r.method = "GET";
    return r;
  }

  // Whether the media handler would accept this URL.
  bool verifies(const std::string& url) {
    return api::checkSigned(ctx().StreamKeys.get(), requestFor(url));
  }

  int64_t lib = 0;
  int64_t annID = 0;
  std::string token;
};

}  // namespace mirvado::catalog_test
