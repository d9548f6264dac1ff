// The browsing endpoints of the app API: home with its ready-made rows, the paged
// movie and series lists, search, details of a movie, series or album, and the
// music views. Every answer is built from cards (items.h).
//
// Answers that depend only on the catalog (and, for home, on the viewer's
// progress) are kept in the Context's answer cache until the next write through
// the store; details keep everything but their random suggestions.
//
// Thread safety: the handlers only read the store, through its pool, and may run
// on any number of request threads at once while the scanner writes.
#pragma once

#include <string>

#include "api/auth.h"
#include "api/context.h"
#include "api/dispatch.h"
#include "api/envelope.h"
#include "api/items.h"
#include "http/message.h"

namespace mirvado::api {

// Home rows hold `limit` cards, 18 when not given, bounded to 4..40.
inline constexpr int64_t kHomeRowDefault = 18;
inline constexpr int64_t kHomeRowMin = 4;
inline constexpr int64_t kHomeRowMax = 40;
// Continue watching lists at most this many titles.
inline constexpr int64_t kContinueMax = 12;
// List pages: `limit` 50 by default, 1..200; `page` 1..100000.
inline constexpr int64_t kPageDefault = 50;
inline constexpr int64_t kPageMax = 200;
inline constexpr int64_t kLastPage = 100000;
// Search groups: `limit` 30 by default, 5..60 cards per group.
inline constexpr int64_t kSearchDefault = 30;
inline constexpr int64_t kSearchMin = 5;
inline constexpr int64_t kSearchMax = 60;
// Newest albums of the music view: `limit` 100 by default, 1..500.
inline constexpr int64_t kAlbumsDefault = 100;
inline constexpr int64_t kAlbumsMax = 500;

// The titles the request's profile has started and not finished, most recently
// watched first, as cards with "position", "duration" and (when the duration is
// known) "progress". Only movies and episodes, from 30 s on and below 95 %.
json continueWatching(const Context& ctx, const CardBase& b, const http::Request& r, const User& u);
// The same for a profile already found with profileID.
json continueWatching(const Context& ctx, const CardBase& b, const User& u, int64_t profile);

// The clause of home's "recently added" row, with the kids condition `kids` (""
// or kidsCondition's text): movies and series, newest added first.
std::string recentlyAddedClause(std::string_view kids);

// The LIKE pattern that finds `text` anywhere, with "%", "_" and "\" escaped so
// the text matches literally (the clause must say ESCAPE '\').
std::string likeAnywhere(std::string_view text);

void hHome(const Context& ctx, http::Response& w, const http::Request& r, const User& u);
// The handler of one paged list ("movie" or "series"), newest first.
UserHandler hListKind(const Context& ctx, std::string kind);
void hSearch(const Context& ctx, http::Response& w, const http::Request& r, const User& u);
void hDetails(const Context& ctx, http::Response& w, const http::Request& r, const User& u);
void hMusic(const Context& ctx, http::Response& w, const http::Request& r, const User& u);

// Registers home, the four lists, search, details, music and play behind the
// user guard, bound to `ctx`.
void addCatalogEndpoints(Dispatcher& d, const Context& ctx);

}  // namespace mirvado::api
