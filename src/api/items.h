// Catalog rows and cards: the `items` row as a plain Item, the readers that fill
// it, and the card, the flat JSON object an app draws a tile from. Cards carry
// signed image URLs that stay the same for a whole UTC day, so apps and caches can
// keep the pictures.
//
// Thread safety: everything reads the store through its pool without the write
// lock and may run on any number of request threads at once. Nothing is cached;
// an Item is a fresh value per read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/envelope.h"
#include "http/message.h"
#include "store/store.h"

namespace mirvado::api {

// One row of `items`, of any kind.
struct Item {
  int64_t ID = 0;
  int64_t LibraryID = 0;
  std::string Kind;  // movie, series, season, episode, album, track
  std::optional<int64_t> ParentID;
  std::string Title;
  std::string Year;
  std::string Overview;
  std::string Genres;
  std::string Rate;
  int64_t Runtime = 0;  // minutes
  double Duration = 0;  // seconds
  int64_t Season = 0;
  int64_t Episode = 0;
  int64_t Track = 0;
  std::string Artist;
  std::string Album;
  std::string Path;
  int64_t Size = 0;
  std::string VideoCodec;
  std::string AudioCodec;
  std::string Container;
  std::string Poster;
  std::string Backdrop;
  std::string Subtitles;  // JSON list of {"path", "lang"}, or ""
  std::string AddedAt;
};

// The column list every reader selects, in Item's order.
inline constexpr std::string_view kItemColumns =
    "id,library_id,kind,parent_id,title,year,overview,genres,rating,runtime,duration,season,"
    "episode,track,artist,album,path,size,video_codec,audio_codec,container,poster,backdrop,"
    "subtitles,added_at";

// A row selected with kItemColumns, in that order.
Item scanItem(const store::Row& row);

// How many reads of the catalog have failed on this thread so far. The readers
// here turn a failed read into an empty result, which is right for one answer but
// must not be kept for later ones: a handler compares the count before and after
// building an answer and keeps it only when nothing failed.
uint64_t readFailures();
void noteReadFailure();

// The item of that id; none when there is no such row or the read fails.
std::optional<Item> item(const Context& ctx, int64_t id);

// The items of "SELECT <columns> FROM items <clause>" with `args` bound, in the
// query's order; empty when the query fails. `clause` is always fixed text of the
// caller (a WHERE with its ORDER BY and LIMIT, maybe with the kids condition);
// request values are bound, never written into it.
std::vector<Item> items(const Context& ctx, std::string_view clause, const store::Args& args);

// What all cards of one request share: the stream key (read once per request, not
// once per image), the scheme and host by which the client reached the server,
// and the clock that picks the day of the image expiry.
struct CardBase {
  std::string Key;
  std::string Base;
  int64_t Now = 0;
};
CardBase cardBase(const Context& ctx, const http::Request& r);
// The same with the clock given (Unix seconds), for tests.
CardBase cardBaseAt(const Context& ctx, const http::Request& r, int64_t now);

// The card of an item: the common keys, the keys of its kind, image URLs signed
// for the request's own scheme and host.
json card(const Context& ctx, const http::Request& r, const Item& it);
json card(const Context& ctx, const CardBase& b, const Item& it);

// The cards of `list` in order; an empty list gives [].
json cards(const Context& ctx, const http::Request& r, const std::vector<Item>& list);
json cards(const Context& ctx, const CardBase& b, const std::vector<Item>& list);

// The running time in whole minutes as text: Runtime when above 0, else Duration
// rounded to the nearest minute (half a minute counts up), else "".
std::string runtimeStr(const Item& it);

// The whole part of `v` (the fraction cut off), bounded to the 64-bit range; NaN
// gives 0. Stored numbers come from files and players, so none may be trusted to
// fit.
int64_t wholePart(double v);

// The signed URL of the item's poster (`which` "poster", or anything but
// "backdrop") or backdrop; "" when the item has none. The expiry is the start of
// the current UTC day plus 30 days, so URLs made on one day are identical.
std::string imgURL(const Context& ctx, const http::Request& r, const Item& it,
                   std::string_view which);
std::string imgURL(const CardBase& b, const Item& it, std::string_view which);
// The same with the clock given (Unix seconds), for tests.
std::string imgURLAt(const Context& ctx, const http::Request& r, const Item& it,
                     std::string_view which, int64_t now);

}  // namespace mirvado::api
