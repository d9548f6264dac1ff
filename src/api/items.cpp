// Catalog rows and cards: see items.h.
#include "api/items.h"

#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "api/signing.h"

namespace mirvado::api {

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kImageDays = 30;

// Builds "SELECT <kItemColumns> FROM items <tail>", so `tail` must start with its own clause
// keyword such as WHERE or ORDER BY.
std::string selectFrom(std::string_view tail) {
  std::string sql = "SELECT ";
  sql.append(kItemColumns);
  sql.append(" FROM items ");
  sql.append(tail);
  return sql;
}

// Per thread, so a handler comparing readFailures() before and after its answer sees only the
// failures of reads made on its own thread.
thread_local uint64_t tFailures = 0;

// A failed query and a NULL or missing result both give 0; only the failure is counted.
int64_t countOf(const Context& ctx, std::string_view sql, int64_t id) {
  auto n = ctx.DB.queryInt(sql, {id});
  if (!n) noteReadFailure();
  return n && *n ? **n : 0;
}

}  // namespace

uint64_t readFailures() { return tFailures; }
void noteReadFailure() { ++tFailures; }

// The indices follow kItemColumns exactly; reordering that list means renumbering every read here.
// A NULL parent_id leaves ParentID empty.
Item scanItem(const store::Row& row) {
  Item it;
  it.ID = row.i64(0);
  it.LibraryID = row.i64(1);
  it.Kind = row.text(2);
  if (!row.isNull(3)) it.ParentID = row.i64(3);
  it.Title = row.text(4);
  it.Year = row.text(5);
  it.Overview = row.text(6);
  it.Genres = row.text(7);
  it.Rate = row.text(8);
  it.Runtime = row.i64(9);
  it.Duration = row.f64(10);
  it.Season = row.i64(11);
  it.Episode = row.i64(12);
  it.Track = row.i64(13);
  it.Artist = row.text(14);
  it.Album = row.text(15);
  it.Path = row.text(16);
  it.Size = row.i64(17);
  it.VideoCodec = row.text(18);
  it.AudioCodec = row.text(19);
  it.Container = row.text(20);
  it.Poster = row.text(21);
  it.Backdrop = row.text(22);
  it.Subtitles = row.text(23);
  it.AddedAt = row.text(24);
  return it;
}

std::optional<Item> item(const Context& ctx, int64_t id) {
  // Built once, on first use; the static's initialisation is thread-safe.
  static const std::string sql = selectFrom("WHERE id=?");
  std::optional<Item> found;
  auto r = ctx.DB.queryRow(sql, {id}, [&](const store::Row& row) { found = scanItem(row); });
  // A failed read looks like a missing row to the caller; only the failure counter tells them
  // apart.
  if (!r) {
    noteReadFailure();
    return std::nullopt;
  }
  return found;
}

std::vector<Item> items(const Context& ctx, std::string_view clause, const store::Args& args) {
  std::vector<Item> list;
  auto r = ctx.DB.query(selectFrom(clause), args,
                        [&](const store::Row& row) { list.push_back(scanItem(row)); });
  if (!r) {
    noteReadFailure();
    // Rows scanned before a failure are dropped, so a caller never gets a partial list.
    list.clear();
  }
  return list;
}

// Converting a double outside the int64 range is undefined behaviour, hence the bounds. The cast
// truncates toward zero: -3.7 gives -3, and 1e19 gives INT64_MAX.
int64_t wholePart(double v) {
  // 2^63 is exact as a double; every double below it (and from -2^63 on) converts.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return INT64_MAX;
  if (v < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(v);
}

std::string runtimeStr(const Item& it) {
  if (it.Runtime > 0) return fmt::format_int(it.Runtime).str();
  // Adding 0.5 before truncating rounds to the nearest minute: 5430 s gives 90.5 + 0.5 = 91, and
  // 5400 s gives 90.5, which truncates to 90.
  if (it.Duration > 0) return fmt::format_int(wholePart(it.Duration / 60 + 0.5)).str();
  return "";
}

CardBase cardBaseAt(const Context& ctx, const http::Request& r, int64_t now) {
  return CardBase{ctx.StreamKeys.get(), baseURL(r), now};
}

CardBase cardBase(const Context& ctx, const http::Request& r) {
  return cardBaseAt(ctx, r, ctx.now());
}

std::string imgURL(const CardBase& b, const Item& it, std::string_view which) {
  const bool back = which == "backdrop";
  const std::string& file = back ? it.Backdrop : it.Poster;
  if (file.empty()) return "";
  // Floors Now to the start of its UTC day, negative times included: Now 90000 gives 3600 past the
  // day, so day 86400; Now -1 gives remainder 86399, so day -86400.
  int64_t day = b.Now - ((b.Now % kDay) + kDay) % kDay;
  // Every request on the same day gets the same expiry, and so the same signature and URL.
  int64_t expiry = day + kImageDays * kDay;
  std::string path = fmt::format("/img/{}/{}", it.ID, back ? "backdrop" : "poster");
  return signedURLAt(b.Key, b.Base, path, expiry);
}

std::string imgURLAt(const Context& ctx, const http::Request& r, const Item& it,
                     std::string_view which, int64_t now) {
  return imgURL(cardBaseAt(ctx, r, now), it, which);
}

std::string imgURL(const Context& ctx, const http::Request& r, const Item& it,
                   std::string_view which) {
  return imgURLAt(ctx, r, it, which, ctx.now());
}

json card(const Context& ctx, const http::Request& r, const Item& it) {
  return card(ctx, cardBase(ctx, r), it);
}

json card(const Context& ctx, const CardBase& b, const Item& it) {
  std::string poster = imgURL(b, it, "poster");
  std::string backdrop = imgURL(b, it, "backdrop");
  // With no backdrop the poster is reused; with neither, both keys are "".
  if (backdrop.empty()) backdrop = poster;
  json c = {{"id", it.ID},
            {"type", it.Kind},
            {"title", it.Title},
            {"year", it.Year},
            {"genres", it.Genres},
            {"rating", it.Rate},
            {"plot", it.Overview},
            {"poster", std::move(poster)},
            {"backdrop", std::move(backdrop)},
            {"is_free", true},
            {"is_premium", false},
            {"access_level", "free"}};
  // Kinds not listed here, such as season, get only the common keys.
  if (it.Kind == "movie") {
    c["runtime"] = runtimeStr(it);
    c["quality"] = "HD";
  } else if (it.Kind == "series") {
    // Two extra queries per series card; a failed count shows as 0 and is counted as a read
    // failure.
    c["total_seasons"] =
        countOf(ctx, "SELECT COUNT(*) FROM items WHERE kind='season' AND parent_id=?", it.ID);
    // CROSS JOIN keeps the series' own rows as the outer loop (index on parent_id);
    // left to itself the planner starts from every episode of the catalog through
    // the kind index, once per series card.
    c["total_episodes"] = countOf(ctx,
                                  "SELECT COUNT(*) FROM items s CROSS JOIN items e ON "
                                  "e.parent_id=s.id WHERE e.kind='episode' AND s.parent_id=?",
                                  it.ID);
  } else if (it.Kind == "episode") {
    c["season_number"] = it.Season;
    c["episode_number"] = it.Episode;
    c["label"] = fmt::format("S{} E{}", it.Season, it.Episode);
    c["runtime"] = runtimeStr(it);
  } else if (it.Kind == "album") {
    c["artist"] = it.Artist;
  } else if (it.Kind == "track") {
    c["artist"] = it.Artist;
    c["album"] = it.Album;
    c["track"] = it.Track;
    // Duration is sent in whole seconds, with the fraction cut off.
    c["duration"] = wholePart(it.Duration);
  }
  return c;
}

json cards(const Context& ctx, const http::Request& r, const std::vector<Item>& list) {
  return cards(ctx, cardBase(ctx, r), list);
}

// One CardBase serves the whole list, so the stream key is read once and every card signs its
// images with the same day.
json cards(const Context& ctx, const CardBase& b, const std::vector<Item>& list) {
  json out = json::array();
  for (const Item& it : list) out.push_back(card(ctx, b, it));
  return out;
}

}  // namespace mirvado::api
