// Watch progress: the endpoints through which a playing app reports how far the
// viewer has got (watch-progress in seconds, sync with a generic operation in
// milliseconds), and the one upsert both share: one row per account, profile and
// item, the latest report winning.
//
// Reports are outside input, so the readers here are pure functions (fuzzed): they
// store nothing negative, nothing that is not a finite number, and nothing beyond
// kMaxReportValue.
//
// Thread safety: handlers run on many request threads at once; each report is one
// statement under the store's write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/auth.h"
#include "api/context.h"
#include "api/dispatch.h"
#include "api/envelope.h"
#include "http/message.h"

namespace mirvado::api {

// What one report stores: the item, and the position and duration in seconds
// (both finite, 0 or more).
struct ProgressReport {
  int64_t ItemID = 0;
  double Position = 0;
  double Duration = 0;
  bool operator==(const ProgressReport&) const = default;
};

// Numbers in reports beyond this size (in the unit the report uses) read as
// unreadable, that is 0: no player plays for 30,000 years.
inline constexpr double kMaxReportValue = 1e12;

// A loose body value read as a number (`str`, then decimal): 0 when it is absent,
// unreadable, not finite or larger than kMaxReportValue either way.
double reportNumber(const json& object, std::string_view key);

// The report a watch-progress body asks to store: "id" above 0 (a decimal integer),
// "position" and "duration" in seconds. A negative position or duration is stored
// as 0. None when the id is not above 0.
std::optional<ProgressReport> parseWatchProgress(const json& body);

// The report a sync body asks to store: operation "progress" with an object
// "payload" whose "media_key" ends in the item id ("movie-42", "episode-7-13",
// "42") and whose "position_ms" (0 or more) and "duration_ms" are milliseconds,
// stored as seconds; a negative duration is stored as 0. None for anything else.
std::optional<ProgressReport> parseSync(const json& body);

// Stores (or replaces) the row of user, profile and item with a millisecond time
// stamp. Failures are not reported: a lost report is replaced by the next.
void upsertProgress(const Context& ctx, int64_t userID, int64_t profileID,
                    const ProgressReport& rep);

void hProgress(const Context& ctx, http::Response& w, const http::Request& r, const User& u);
void hSync(const Context& ctx, http::Response& w, const http::Request& r, const User& u);

// Registers watch-progress and sync behind the user guard, bound to `ctx`.
void addPlaybackEndpoints(Dispatcher& d, const Context& ctx);

}  // namespace mirvado::api
