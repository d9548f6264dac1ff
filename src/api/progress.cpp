// Watch progress: see progress.h.
#include "api/progress.h"

#include <charconv>
#include <cmath>
#include <string>

#include "api/profiles.h"
#include "common/text.h"

namespace mirvado::api {
namespace {

// A decimal number with an optional sign, digits, fraction and exponent, the whole
// text and nothing else; none otherwise. "inf" and "nan" read but are refused by
// the caller.
std::optional<double> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // "+-1"
  }
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The id of a media key: the digits after its last "-", or the whole key.
int64_t mediaKeyID(std::string_view key) {
  size_t dash = key.find_last_of('-');
  if (dash != std::string_view::npos) key.remove_prefix(dash + 1);
  return text::parseInt64(key).value_or(0);
}

// Also turns -0 into 0, so no stored value even prints with a minus sign.
double nonNegative(double v) { return v > 0 ? v : 0.0; }

}  // namespace

double reportNumber(const json& object, std::string_view key) {
  auto v = parseNumber(str(object, key));
  if (!v || !std::isfinite(*v) || std::fabs(*v) > kMaxReportValue) return 0;
  return *v;
}

std::optional<ProgressReport> parseWatchProgress(const json& body) {
  ProgressReport rep;
  rep.ItemID = text::parseInt64(str(body, "id")).value_or(0);
  if (rep.ItemID <= 0) return std::nullopt;
  rep.Position = nonNegative(reportNumber(body, "position"));
  rep.Duration = nonNegative(reportNumber(body, "duration"));
  return rep;
}

std::optional<ProgressReport> parseSync(const json& body) {
  if (!body.is_object() || str(body, "operation") != "progress") return std::nullopt;
  auto payload = body.find("payload");
  if (payload == body.end() || !payload->is_object()) return std::nullopt;
  ProgressReport rep;
  rep.ItemID = mediaKeyID(str(*payload, "media_key"));
  const double positionMs = reportNumber(*payload, "position_ms");
  if (rep.ItemID <= 0 || positionMs < 0) return std::nullopt;
  rep.Position = nonNegative(positionMs) / 1000;
  rep.Duration = nonNegative(reportNumber(*payload, "duration_ms")) / 1000;
  return rep;
}

void upsertProgress(const Context& ctx, int64_t userID, int64_t profileID,
                    const ProgressReport& rep) {
  (void)ctx.DB.Exec2(
      "INSERT INTO progress(user_id,profile_id,item_id,position,duration,updated_at) "
      "VALUES(?,?,?,?,?,strftime('%Y-%m-%d %H:%M:%f','now')) "
      "ON CONFLICT(user_id,profile_id,item_id) DO UPDATE SET position=excluded.position, "
      "duration=excluded.duration, updated_at=strftime('%Y-%m-%d %H:%M:%f','now')",
      {userID, profileID, rep.ItemID, rep.Position, rep.Duration});
}

void hProgress(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  if (auto rep = parseWatchProgress(readBody(r))) upsertProgress(ctx, u.ID, profileID(ctx, r, u), *rep);
  writeJSON(w, 200, json{{"ok", true}});
}

void hSync(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  if (auto rep = parseSync(readBody(r))) upsertProgress(ctx, u.ID, profileID(ctx, r, u), *rep);
  writeJSON(w, 200, json{{"ok", true}});
}

void addPlaybackEndpoints(Dispatcher& d, const Context& ctx) {
  d.add("watch-progress", userEndpoint(ctx, hProgress));
  d.add("sync", userEndpoint(ctx, hSync));
}

}  // namespace mirvado::api
