// The browsing endpoints: see catalog.h.
#include "api/catalog.h"

#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/play.h"
#include "api/profiles.h"
#include "common/text.h"

namespace mirvado::api {

namespace {

// Clause text: the kind condition, then the kids condition (maybe empty), then the
// order and limit.
std::string clause(std::string_view head, std::string_view kids, std::string_view tail) {
  std::string s;
  s.reserve(head.size() + kids.size() + tail.size());
  s.append(head);
  s.append(kids);
  s.append(tail);
  return s;
}

json firstOr(const json& list, const json& other) {
  if (!list.empty()) return list.front();
  if (!other.empty()) return other.front();
  return nullptr;
}

// One progress row as continue watching reads it.
struct prog {
  int64_t id = 0;
  double pos = 0;
  double dur = 0;
};

}  // namespace

std::string likeAnywhere(std::string_view text) {
  std::string p;
  p.reserve(text.size() + 8);
  p += '%';
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

json continueWatching(const Context& ctx, const CardBase& b, const http::Request& r,
                      const User& u) {
  json out = json::array();
  const int64_t p = profileID(ctx, r, u);
  std::vector<prog> rows;
  auto q = ctx.DB.query(
      "SELECT p.item_id, p.position, p.duration FROM progress p JOIN items i ON i.id=p.item_id "
      "WHERE p.user_id=? AND p.profile_id=? AND i.kind IN ('movie','episode') AND "
      "p.position>=30 AND (p.duration<=0 OR p.position<p.duration*0.95) "
      "ORDER BY p.updated_at DESC LIMIT ?",
      {u.ID, p, kContinueMax}, [&](const store::Row& row) {
        rows.push_back(prog{row.i64(0), row.f64(1), row.f64(2)});
      });
  if (!q) return out;

  for (const prog& pr : rows) {
    auto it = item(ctx, pr.id);
    if (!it) continue;  // removed by a scan since the query
    const double d = pr.dur > 0 ? pr.dur : it->Duration;
    json c = card(ctx, b, *it);
    c["position"] = wholePart(pr.pos);
    c["duration"] = wholePart(d);
    if (d > 0) c["progress"] = pr.pos / d;
    if (it->Kind == "episode" && it->ParentID) {
      auto season = item(ctx, *it->ParentID);
      std::optional<Item> series;
      if (season && season->ParentID) series = item(ctx, *season->ParentID);
      if (season && series) {
        c["series_id"] = series->ID;
        c["series_title"] = series->Title;
        if (c["poster"].get_ref<const std::string&>().empty())
          c["poster"] = imgURL(b, *series, "poster");
        if (c["backdrop"].get_ref<const std::string&>().empty())
          c["backdrop"] = imgURL(b, *series, "backdrop");
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

void hHome(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  const int64_t limit = clamp(qint(r, "limit", kHomeRowDefault), kHomeRowMin, kHomeRowMax);
  const std::string kids = kidsFilter(ctx, r, u);
  const CardBase b = cardBase(ctx, r);

  json movies = cards(
      ctx, b, items(ctx, clause("WHERE kind='movie'", kids, " ORDER BY id DESC LIMIT ?"), {limit}));
  json series =
      cards(ctx, b,
            items(ctx, clause("WHERE kind='series'", kids, " ORDER BY id DESC LIMIT ?"), {limit}));
  json albums = cards(ctx, b, items(ctx, "WHERE kind='album' ORDER BY id DESC LIMIT ?", {limit}));
  json recent = cards(ctx, b,
                      items(ctx,
                            clause("WHERE kind IN ('movie','series')", kids,
                                   " ORDER BY added_at DESC, id DESC LIMIT ?"),
                            {limit}));
  json featured = firstOr(movies, series);

  ok(w, json{{"latest_movies", std::move(movies)},
             {"latest_series", std::move(series)},
             {"featured", std::move(featured)},
             {"latest_albums", std::move(albums)},
             {"latest_episodes", json::array()},
             {"continue_watching", continueWatching(ctx, b, r, u)},
             {"recently_added", std::move(recent)}});
}

UserHandler hListKind(const Context& ctx, std::string kind) {
  return [&ctx, kind = std::move(kind)](http::Response& w, const http::Request& r, const User& u) {
    const int64_t size = clamp(qint(r, "limit", kPageDefault), 1, kPageMax);
    const int64_t page = clamp(qint(r, "page", 1), 1, kLastPage);
    const std::string sql =
        clause("WHERE kind=?", kidsFilter(ctx, r, u), " ORDER BY id DESC LIMIT ? OFFSET ?");
    ok(w, cards(ctx, cardBase(ctx, r), items(ctx, sql, {kind, size, size * (page - 1)})));
  };
}

void hSearch(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  const std::string text(text::trimSpace(r.query("q")));
  if (text.empty()) {
    fail(w, errs::kMissingQuery);
    return;
  }
  const int64_t limit = clamp(qint(r, "limit", kSearchDefault), kSearchMin, kSearchMax);
  // The text is matched literally: its "%" and "_" are no wildcards.
  const std::string pat = likeAnywhere(text);
  const CardBase b = cardBase(ctx, r);
  // The kids condition is the same for both groups, so it is asked for once.
  const std::string kids = kidsFilter(ctx, r, u);

  const std::string titled =
      " AND (title LIKE ? ESCAPE '\\' OR genres LIKE ? ESCAPE '\\' OR overview LIKE ? "
      "ESCAPE '\\')";
  json movies =
      cards(ctx, b,
            items(ctx, clause("WHERE kind='movie'" + titled, kids, " ORDER BY title LIMIT ?"),
                  {pat, pat, pat, limit}));
  json series =
      cards(ctx, b,
            items(ctx, clause("WHERE kind='series'" + titled, kids, " ORDER BY title LIMIT ?"),
                  {pat, pat, pat, limit}));
  json albums = cards(ctx, b,
                      items(ctx,
                            "WHERE kind='album' AND (title LIKE ? ESCAPE '\\' OR artist LIKE ? "
                            "ESCAPE '\\') ORDER BY title LIMIT ?",
                            {pat, pat, limit}));
  json tracks = cards(ctx, b,
                      items(ctx,
                            "WHERE kind='track' AND (title LIKE ? ESCAPE '\\' OR artist LIKE ? "
                            "ESCAPE '\\' OR album LIKE ? ESCAPE '\\') "
                            "ORDER BY artist, album, track LIMIT ?",
                            {pat, pat, pat, limit}));
  ok(w, json{{"movies", std::move(movies)},
             {"series", std::move(series)},
             {"albums", std::move(albums)},
             {"tracks", std::move(tracks)}});
}

void hDetails(const Context& ctx, http::Response& w, const http::Request& r, const User&) {
  auto it = item(ctx, qint(r, "id", 0));
  if (!it || (it->Kind != "movie" && it->Kind != "series" && it->Kind != "album")) {
    fail(w, errs::kTitleGone);
    return;
  }
  const CardBase b = cardBase(ctx, r);
  json c = card(ctx, b, *it);
  c["cast"] = json::array();
  c["trailer_url"] = "";
  c["youtube_trailer_id"] = "";
  c["country"] = "";

  // Suggestions share the first genre when there is one.
  std::string_view genres = it->Genres;
  std::string_view first = text::trimSpace(genres.substr(0, genres.find(',')));
  std::vector<Item> similar =
      first.empty()
          ? items(ctx, "WHERE kind=? AND id<>? ORDER BY RANDOM() LIMIT 12", {it->Kind, it->ID})
          : items(ctx, "WHERE kind=? AND id<>? AND genres LIKE ? ORDER BY RANDOM() LIMIT 12",
                  {it->Kind, it->ID, "%" + std::string(first) + "%"});

  json data = {{"suggestions", cards(ctx, b, similar)}};
  if (it->Kind == "album") {
    data["tracks"] = cards(
        ctx, b, items(ctx, "WHERE kind='track' AND parent_id=? ORDER BY track, title", {it->ID}));
  } else if (it->Kind == "series") {
    json seasons = json::array();
    for (const Item& s :
         items(ctx, "WHERE kind='season' AND parent_id=? ORDER BY season", {it->ID})) {
      json eps =
          cards(ctx, b,
                items(ctx, "WHERE kind='episode' AND parent_id=? ORDER BY episode, title", {s.ID}));
      for (json& e : eps) {
        e["series_id"] = it->ID;
        e["series_title"] = it->Title;
      }
      seasons.push_back(json{{"id", s.ID},
                             {"season_number", s.Season},
                             {"title", s.Title},
                             {"poster", c["poster"]},
                             {"episodes", std::move(eps)}});
    }
    data["seasons"] = std::move(seasons);
  }
  data["item"] = std::move(c);
  writeJSON(w, 200, json{{"ok", true}, {"type", it->Kind}, {"data", std::move(data)}});
}

void hMusic(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  const std::string view = r.query("view");
  if (view == "album") {
    hDetails(ctx, w, r, u);
    return;
  }
  const CardBase b = cardBase(ctx, r);
  if (view == "artists") {
    struct Artist {
      std::string name;
      int64_t albums = 0;
      int64_t first = 0;
    };
    std::vector<Artist> rows;
    auto q = ctx.DB.query(
        "SELECT artist, COUNT(*), MIN(id) FROM items WHERE kind='album' GROUP BY artist "
        "ORDER BY artist COLLATE NOCASE",
        {}, [&](const store::Row& row) {
          rows.push_back(Artist{row.text(0), row.i64(1), row.i64(2)});
        });
    if (!q) {
      fail(w, errs::kServerError);
      return;
    }
    json out = json::array();
    for (const Artist& a : rows) {
      auto first = item(ctx, a.first);
      out.push_back(json{{"name", a.name},
                         {"albums", a.albums},
                         {"poster", first ? imgURL(b, *first, "poster") : std::string()}});
    }
    ok(w, out);
    return;
  }
  const std::string artist = r.query("artist");
  if (!artist.empty()) {
    ok(w,
       cards(ctx, b, items(ctx, "WHERE kind='album' AND artist=? ORDER BY year, title", {artist})));
    return;
  }
  const int64_t limit = clamp(qint(r, "limit", kAlbumsDefault), 1, kAlbumsMax);
  ok(w, cards(ctx, b, items(ctx, "WHERE kind='album' ORDER BY id DESC LIMIT ?", {limit})));
}

void addCatalogEndpoints(Dispatcher& d, const Context& ctx) {
  d.add("home", userEndpoint(ctx, hHome));
  d.add("latest-movies", needUser(ctx, hListKind(ctx, "movie")));
  d.add("movies", needUser(ctx, hListKind(ctx, "movie")));
  d.add("latest-series", needUser(ctx, hListKind(ctx, "series")));
  d.add("series", needUser(ctx, hListKind(ctx, "series")));
  d.add("search", userEndpoint(ctx, hSearch));
  d.add("details", userEndpoint(ctx, hDetails));
  d.add("music", userEndpoint(ctx, hMusic));
  d.add("play", userEndpoint(ctx, hPlay));
}

}  // namespace mirvado::api
