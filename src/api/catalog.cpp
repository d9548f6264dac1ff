// The browsing endpoints: see catalog.h.
#include "api/catalog.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "api/answer_cache.h"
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

constexpr int64_t kDay = 86400;
// Suggestions on a details answer.
constexpr size_t kSuggestions = 12;

// The UTC day of `now`: image URLs, and so cards, are the same all day.
int64_t dayOf(int64_t now) { return now / kDay - (now % kDay < 0 ? 1 : 0); }

// The start of a cache key: the answer's name, then what every card depends on
// (the scheme and host image URLs are built with, the day they expire on).
std::string answerKey(std::string_view name, const CardBase& b) {
  std::string k;
  k.reserve(96);
  keyField(k, name);
  keyField(k, b.Base);
  keyField(k, dayOf(b.Now));
  return k;
}

// Whether answers with cards of `b` may be kept. Without a stream key (the
// database could neither give nor take one) the image URLs are signed with
// nothing; a later request that gets the key must not be handed those.
bool keepable(const CardBase& b) { return !b.Key.empty(); }

// The envelope writeJSON gives, around bytes already encoded by it.
void writeEncoded(http::Response& w, std::string_view text) {
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.headers.set("Cache-Control", "no-store");
  w.status = 200;
  w.segments.clear();
  w.file.reset();
  w.body.assign(text);
}

// Answers from the cache when `key` holds an answer of the current generation;
// otherwise `build` fills `w`, and a 200 answer built without a failed read and
// without a write finishing meanwhile is kept.
template <class Build>
void cachedAnswer(const Context& ctx, http::Response& w, const CardBase& b, std::string key,
                  Build&& build) {
  if (!keepable(b)) {
    build();
    return;
  }
  const uint64_t gen = ctx.DB.generation();
  if (auto hit = ctx.Answers->get(key, gen)) {
    writeEncoded(w, hit->Text);
    return;
  }
  const uint64_t failures = readFailures();
  build();
  if (w.status != 200 || !w.segments.empty() || w.file || readFailures() != failures) return;
  CachedAnswer a;
  a.Text = w.body;
  ctx.Answers->put(std::move(key), gen, ctx.DB.generation(), std::move(a));
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

}  // namespace

std::string recentlyAddedClause(std::string_view kids) {
  // "+kind": through the kind index SQLite would fetch every movie and series and
  // sort them; walking the added_at index backwards stops after LIMIT matches.
  return clause("WHERE +kind IN ('movie','series')", kids,
                " ORDER BY added_at DESC, id DESC LIMIT ?");
}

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
  return continueWatching(ctx, b, u, profileID(ctx, r, u));
}

json continueWatching(const Context& ctx, const CardBase& b, const User& u, int64_t p) {
  json out = json::array();
  std::vector<prog> rows;
  auto q = ctx.DB.query(
      "SELECT p.item_id, p.position, p.duration FROM progress p JOIN items i ON i.id=p.item_id "
      "WHERE p.user_id=? AND p.profile_id=? AND i.kind IN ('movie','episode') AND "
      "p.position>=30 AND (p.duration<=0 OR p.position<p.duration*0.95) "
      "ORDER BY p.updated_at DESC LIMIT ?",
      {u.ID, p, kContinueMax}, [&](const store::Row& row) {
        rows.push_back(prog{row.i64(0), row.f64(1), row.f64(2)});
      });
  if (!q) {
    noteReadFailure();
    return out;
  }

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
  const int64_t profile = profileID(ctx, r, u);
  const bool forKids = profileIsKids(ctx, profile);
  const CardBase b = cardBase(ctx, r);
  // Continue watching makes the answer the account's and the profile's own.
  std::string key = answerKey("home", b);
  keyField(key, limit);
  keyField(key, forKids);
  keyField(key, u.ID);
  keyField(key, profile);
  cachedAnswer(ctx, w, b, std::move(key), [&] {
    const std::string kids = kidsCondition(forKids);
    json movies = cards(
        ctx, b, items(ctx, clause("WHERE kind='movie'", kids, " ORDER BY id DESC LIMIT ?"), {limit}));
    json series =
        cards(ctx, b,
              items(ctx, clause("WHERE kind='series'", kids, " ORDER BY id DESC LIMIT ?"), {limit}));
    json albums = cards(ctx, b, items(ctx, "WHERE kind='album' ORDER BY id DESC LIMIT ?", {limit}));
    json recent = cards(ctx, b, items(ctx, recentlyAddedClause(kids), {limit}));
    json featured = firstOr(movies, series);

    ok(w, json{{"latest_movies", std::move(movies)},
               {"latest_series", std::move(series)},
               {"featured", std::move(featured)},
               {"latest_albums", std::move(albums)},
               {"latest_episodes", json::array()},
               {"continue_watching", continueWatching(ctx, b, u, profile)},
               {"recently_added", std::move(recent)}});
  });
}

UserHandler hListKind(const Context& ctx, std::string kind) {
  return [&ctx, kind = std::move(kind)](http::Response& w, const http::Request& r, const User& u) {
    const int64_t size = clamp(qint(r, "limit", kPageDefault), 1, kPageMax);
    const int64_t page = clamp(qint(r, "page", 1), 1, kLastPage);
    const bool forKids = isKids(ctx, r, u);
    const CardBase b = cardBase(ctx, r);
    std::string key = answerKey("list", b);
    keyField(key, kind);
    keyField(key, size);
    keyField(key, page);
    keyField(key, forKids);
    cachedAnswer(ctx, w, b, std::move(key), [&] {
      const std::string sql =
          clause("WHERE kind=?", kidsCondition(forKids), " ORDER BY id DESC LIMIT ? OFFSET ?");
      ok(w, cards(ctx, b, items(ctx, sql, {kind, size, size * (page - 1)})));
    });
  };
}

void hSearch(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  const std::string text(text::trimSpace(r.query("q")));
  if (text.empty()) {
    fail(w, errs::kMissingQuery);
    return;
  }
  const int64_t limit = clamp(qint(r, "limit", kSearchDefault), kSearchMin, kSearchMax);
  const CardBase b = cardBase(ctx, r);
  // The kids condition is the same for both groups, so it is asked for once.
  const bool forKids = isKids(ctx, r, u);
  std::string key = answerKey("search", b);
  keyField(key, text);
  keyField(key, limit);
  keyField(key, forKids);
  cachedAnswer(ctx, w, b, std::move(key), [&] {
    // The text is matched literally: its "%" and "_" are no wildcards.
    const std::string pat = likeAnywhere(text);
    const std::string kids = kidsCondition(forKids);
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
  });
}

namespace {

// The ids of every item of `kind` whose genres contain `pattern` (every item of
// the kind when it is ""), kept per generation: the pool suggestions are drawn
// from.
std::shared_ptr<const CachedAnswer> suggestionPool(const Context& ctx, uint64_t gen,
                                                   const std::string& kind,
                                                   const std::string& pattern) {
  std::string key = "pool|";
  keyField(key, kind);
  keyField(key, pattern);
  if (auto hit = ctx.Answers->get(key, gen)) return hit;
  CachedAnswer pool;
  auto collect = [&](const store::Row& row) { pool.IDs.push_back(row.i64(0)); };
  auto q = pattern.empty()
               ? ctx.DB.query("SELECT id FROM items WHERE kind=?", {kind}, collect)
               : ctx.DB.query("SELECT id FROM items WHERE kind=? AND genres LIKE ?",
                              {kind, pattern}, collect);
  if (!q) {
    noteReadFailure();
    return std::make_shared<const CachedAnswer>();
  }
  auto shared = std::make_shared<const CachedAnswer>(pool);
  ctx.Answers->put(std::move(key), gen, ctx.DB.generation(), std::move(pool));
  return shared;
}

// Up to `n` ids of `pool` other than `self`, drawn uniformly without repeats, in
// random order (what ORDER BY RANDOM() LIMIT n gives, without sorting the kind).
std::vector<int64_t> drawOthers(const std::vector<int64_t>& pool, int64_t self, size_t n) {
  std::vector<int64_t> ids;
  ids.reserve(pool.size());
  for (int64_t id : pool)
    if (id != self) ids.push_back(id);
  const size_t k = std::min(n, ids.size());
  auto& g = rng();
  for (size_t i = 0; i < k; ++i) {
    std::uniform_int_distribution<size_t> pick(i, ids.size() - 1);
    std::swap(ids[i], ids[pick(g)]);
  }
  ids.resize(k);
  return ids;
}

// The encoded cards of `ids`, comma-separated, in that order; items that are gone
// are left out. Cards are kept per generation, host and day like whole answers.
std::string encodedCards(const Context& ctx, const CardBase& b, uint64_t gen,
                         const std::vector<int64_t>& ids) {
  const std::string prefix = answerKey("card", b);
  std::vector<std::shared_ptr<const CachedAnswer>> found(ids.size());
  std::vector<size_t> missing;
  const bool keep = keepable(b);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (keep) {
      std::string key = prefix;
      keyField(key, ids[i]);
      found[i] = ctx.Answers->get(key, gen);
    }
    if (!found[i]) missing.push_back(i);
  }
  if (!missing.empty()) {
    std::string clauseText = "WHERE id IN (";
    store::Args args;
    for (size_t i : missing) {
      clauseText += args.empty() ? "?" : ",?";
      args.emplace_back(ids[i]);
    }
    clauseText += ")";
    for (const Item& it : items(ctx, clauseText, args)) {
      const uint64_t failures = readFailures();
      CachedAnswer c;
      c.Text = encodeJSON(card(ctx, b, it));
      const bool clean = readFailures() == failures;
      for (size_t i : missing) {
        if (ids[i] != it.ID) continue;
        found[i] = std::make_shared<const CachedAnswer>(c);
      }
      if (keep && clean) {
        std::string key = prefix;
        keyField(key, it.ID);
        ctx.Answers->put(std::move(key), gen, ctx.DB.generation(), std::move(c));
      }
    }
  }
  std::string out;
  for (const auto& c : found) {
    if (!c) continue;
    if (!out.empty()) out += ',';
    out += c->Text;
  }
  return out;
}

// Where the suggestions go in an encoded details answer built with an empty list.
// Keys are written in sorted order and no card has a "suggestions" key, and a
// quote inside a string is always escaped, so the one match is the data's own key.
constexpr std::string_view kSuggestionsGap = "\"suggestions\":[]";

}  // namespace

void hDetails(const Context& ctx, http::Response& w, const http::Request& r, const User&) {
  const int64_t id = qint(r, "id", 0);
  const CardBase b = cardBase(ctx, r);
  const uint64_t gen = ctx.DB.generation();
  // Everything but the suggestions is kept: the answer's text with a gap where
  // they go, and the kind and genre pattern the suggestions are drawn by.
  std::string key = answerKey("details", b);
  keyField(key, id);
  const bool keep = keepable(b);
  std::shared_ptr<const CachedAnswer> frame = keep ? ctx.Answers->get(key, gen) : nullptr;
  if (!frame) {
    const uint64_t failures = readFailures();
    auto it = item(ctx, id);
    if (!it || (it->Kind != "movie" && it->Kind != "series" && it->Kind != "album")) {
      fail(w, errs::kTitleGone);
      return;
    }
    json c = card(ctx, b, *it);
    c["cast"] = json::array();
    c["trailer_url"] = "";
    c["youtube_trailer_id"] = "";
    c["country"] = "";

    json data = {{"suggestions", json::array()}};
    if (it->Kind == "album") {
      data["tracks"] = cards(
          ctx, b, items(ctx, "WHERE kind='track' AND parent_id=? ORDER BY track, title", {it->ID}));
    } else if (it->Kind == "series") {
      json seasons = json::array();
      for (const Item& s :
           items(ctx, "WHERE kind='season' AND parent_id=? ORDER BY season", {it->ID})) {
        json eps = cards(
            ctx, b,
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

    CachedAnswer f;
    f.Text = encodeJSON(json{{"ok", true}, {"type", it->Kind}, {"data", std::move(data)}});
    f.Text += '\n';
    const size_t gap = f.Text.find(kSuggestionsGap);
    if (gap == std::string::npos) {  // cannot happen; answer without suggestions
      writeEncoded(w, f.Text);
      return;
    }
    f.Split = gap + kSuggestionsGap.size() - 1;  // just inside the brackets
    // Suggestions share the first genre when there is one.
    std::string_view genres = it->Genres;
    std::string_view first = text::trimSpace(genres.substr(0, genres.find(',')));
    f.Tags = {it->Kind, first.empty() ? std::string() : "%" + std::string(first) + "%"};
    frame = std::make_shared<const CachedAnswer>(f);
    if (keep && readFailures() == failures)
      ctx.Answers->put(key, gen, ctx.DB.generation(), std::move(f));
  }

  auto pool = suggestionPool(ctx, gen, frame->Tags[0], frame->Tags[1]);
  const std::string picked = encodedCards(ctx, b, gen, drawOthers(pool->IDs, id, kSuggestions));
  std::string_view text = frame->Text;
  w.body.reserve(text.size() + picked.size());
  writeEncoded(w, text.substr(0, frame->Split));
  w.body += picked;
  w.body += text.substr(frame->Split);
}

namespace {
void musicView(const Context& ctx, http::Response& w, const CardBase& b, const std::string& view,
               const std::string& artist, int64_t limit);
}  // namespace

void hMusic(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  const std::string view = r.query("view");
  if (view == "album") {
    hDetails(ctx, w, r, u);
    return;
  }
  const CardBase b = cardBase(ctx, r);
  const std::string artist = r.query("artist");
  const int64_t limit = clamp(qint(r, "limit", kAlbumsDefault), 1, kAlbumsMax);
  // The key names the view the request gets, with only the parameters it reads.
  std::string key = answerKey("music", b);
  if (view == "artists") {
    keyField(key, "artists");
  } else if (!artist.empty()) {
    keyField(key, "artist");
    keyField(key, artist);
  } else {
    keyField(key, "newest");
    keyField(key, limit);
  }
  cachedAnswer(ctx, w, b, std::move(key), [&] { musicView(ctx, w, b, view, artist, limit); });
}

namespace {
// The artist list, one artist's albums or the newest albums, as hMusic chose.
void musicView(const Context& ctx, http::Response& w, const CardBase& b, const std::string& view,
               const std::string& artist, int64_t limit) {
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
      noteReadFailure();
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
  if (!artist.empty()) {
    ok(w,
       cards(ctx, b, items(ctx, "WHERE kind='album' AND artist=? ORDER BY year, title", {artist})));
    return;
  }
  ok(w, cards(ctx, b, items(ctx, "WHERE kind='album' ORDER BY id DESC LIMIT ?", {limit})));
}
}  // namespace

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
