// TV sign-in: see tv.h.
#include "api/tv.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "api/devices.h"
#include "api/accounts.h"
#include "api/envelope.h"
#include "api/errors.h"
#include "api/signing.h"
#include "common/text.h"
#include "http/embedded.h"

namespace mirvado::api {

namespace {

// Draws to find a code that no row holds; after that the last draw is used (and
// its insert then fails).
constexpr int kCodeDraws = 20;

// One confirmation at a time: the row is read, the TV's session made and the row
// updated as one step, so exactly one of two simultaneous confirmations wins.
std::mutex confirmMu;

// Removes codes long past their expiry and failure records older than the window;
// neither is read any more. Failures are not reported: the next call tries again.
void removeOldRows(const Context& ctx, int64_t now) {
  (void)ctx.DB.Exec2("DELETE FROM tv_links WHERE expires_at < ?", {now - kCodeCleanupAge});
  (void)ctx.DB.Exec2("DELETE FROM link_fails WHERE at <= ?", {now - kLinkFailWindow});
}

void status(http::Response& w, const char* state) { ok(w, json{{"status", state}}); }

void linked(http::Response& w, const std::string& deviceName) {
  writeJSON(w, 200,
            json{{"ok", true},
                 {"message", "Your TV is now signed in."},
                 {"data", {{"device_name", deviceName}}}});
}

struct LinkRow {
  std::string deviceID, deviceName, token;
  int64_t expiresAt = 0;
  std::optional<int64_t> userID;
};

std::optional<LinkRow> linkRow(const Context& ctx, const std::string& code) {
  std::optional<LinkRow> row;
  auto r = ctx.DB.queryRow(
      "SELECT device_id,device_name,expires_at,token,user_id FROM tv_links WHERE code=?", {code},
      [&](const store::Row& q) {
        row = LinkRow{q.text(0), q.text(1), q.text(3), q.i64(2), std::nullopt};
        if (!q.isNull(4)) row->userID = q.i64(4);
      });
  if (!r) return std::nullopt;
  return row;
}

}  // namespace

std::string newCode() {
  // Rejection sampling: only draws below the largest multiple of 10^6 that fits in
  // 32 bits are used, so every code is equally likely.
  constexpr uint32_t kLimit = 4294000000u;
  uint32_t n = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
      throw std::runtime_error("secure random source failed");
  } while (n >= kLimit);
  return fmt::format("{:06}", n % 1000000);
}

std::string normCode(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
    if (out.size() == 6) break;
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void hTvCode(const Context& ctx, http::Response& w, const http::Request& r) {
  json body = readBody(r);
  body["device_type"] = "tv";
  auto device = deviceFromInput(body);
  if (!device) {
    fail(w, errs::kInvalidDevice);
    return;
  }
  int64_t now = unixNow();
  removeOldRows(ctx, now);
  // This TV's earlier codes that nobody confirmed are void now.
  (void)ctx.DB.Exec2("DELETE FROM tv_links WHERE device_id=? AND token IS NULL", {device->ID});

  std::string code;
  for (int i = 0; i < kCodeDraws; ++i) {
    code = newCode();
    auto taken = ctx.DB.queryInt("SELECT COUNT(*) FROM tv_links WHERE code=?", {code});
    if (taken && *taken && **taken == 0) break;
  }
  std::string secret = randHex(32);
  auto put = ctx.DB.Exec2(
      "INSERT INTO tv_links(code,secret,device_id,device_name,ip,expires_at) VALUES(?,?,?,?,?,?)",
      {code, secret, device->ID, device->Name, clientIP(r), now + kCodeLifetime});
  if (!put) {
    fail(w, errs::kServerError);
    return;
  }
  ok(w, json{{"code", code},
             {"secret", secret},
             {"expires_in", kCodeLifetime},
             {"url", baseURL(r) + "/tv?code=" + code}});
}

void hTvPoll(const Context& ctx, http::Response& w, const http::Request& r) {
  json body = readBody(r);
  std::string code = normCode(str(body, "code"));
  std::string secret = text::asciiLower(str(body, "secret"));

  std::string stored, token;
  int64_t expiresAt = 0;
  std::optional<int64_t> userID;
  auto found = ctx.DB.queryRow(
      "SELECT secret,user_id,token,expires_at FROM tv_links WHERE code=?", {code},
      [&](const store::Row& q) {
        stored = q.text(0);
        if (!q.isNull(1)) userID = q.i64(1);
        token = q.text(2);
        expiresAt = q.i64(3);
      });
  if (!found || !*found || stored.empty() || !secretEquals(stored, secret)) {
    status(w, "expired");
    return;
  }
  if (token.empty() || !userID) {
    status(w, expiresAt < unixNow() ? "expired" : "pending");
    return;
  }
  // Collected once: only the poll whose delete removed the row hands the token out.
  auto gone = ctx.DB.Exec2("DELETE FROM tv_links WHERE code=? AND secret=?", {code, stored});
  auto user = userByID(ctx, *userID);
  if (!gone || gone->rowsAffected != 1 || !user) {
    status(w, "expired");
    return;
  }
  ok(w, json{{"status", "approved"}, {"token", token}, {"user", userJSON(*user)}});
}

void hTvLink(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  json body = readBody(r);
  std::string code = normCode(str(body, "code"));
  if (code.size() < 6) {
    fail(w, errs::kCodeMalformed);
    return;
  }
  int64_t now = unixNow();
  auto fails = ctx.DB.queryInt("SELECT COUNT(*) FROM link_fails WHERE user_id=? AND at>?",
                               {u.ID, now - kLinkFailWindow});
  if (fails && *fails && **fails >= kLinkFailLimit) {
    fail(w, errs::kTooManyAttempts);
    return;
  }

  std::lock_guard lock(confirmMu);
  auto row = linkRow(ctx, code);
  if (!row || row->expiresAt < now) {
    removeOldRows(ctx, now);
    (void)ctx.DB.Exec2("INSERT INTO link_fails(user_id,at) VALUES(?,?)", {u.ID, now});
    fail(w, errs::kCodeUnknown);
    return;
  }
  if (!row->token.empty()) {
    if (row->userID == u.ID)
      linked(w, row->deviceName);
    else
      fail(w, errs::kCodeUsed);
    return;
  }
  Device tv{"tv", row->deviceID, row->deviceName, ""};
  auto token = deviceLogin(ctx, u, tv, clientIP(r));
  if (!token) {
    fail(w, token.error());
    return;
  }
  // The TV may have asked for a new code meanwhile, which voids this one: then
  // the session just made would never be collected, so it goes again.
  auto done = ctx.DB.Exec2("UPDATE tv_links SET user_id=?, token=? WHERE code=? AND token IS NULL",
                           {u.ID, *token, code});
  if (!done || done->rowsAffected != 1) {
    (void)ctx.DB.Exec2("DELETE FROM sessions WHERE token=?", {*token});
    fail(w, done ? errs::kCodeUnknown : errs::kServerError);
    return;
  }
  linked(w, row->deviceName);
}

void hTvPage(const Context& ctx, http::Response& w, const http::Request&) {
  static const std::string_view page = [] {
    for (const auto& f : http::embeddedFiles())
      if (f.name == "tv.html") return f.data;
    return std::string_view();
  }();
  const std::string name = htmlEscape(ctx.serverName());
  std::string out;
  out.reserve(page.size() + name.size());
  constexpr std::string_view kPlaceholder = "{{NAME}}";
  size_t at = 0;
  for (size_t hit; (hit = page.find(kPlaceholder, at)) != std::string_view::npos;
       at = hit + kPlaceholder.size()) {
    out.append(page.substr(at, hit - at));
    out.append(name);
  }
  out.append(page.substr(at));
  w.status = 200;
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.body = std::move(out);
}

void addTvEndpoints(Dispatcher& d, const Context& ctx) {
  d.add("tv-code", openEndpoint(ctx, hTvCode));
  d.add("tv-poll", openEndpoint(ctx, hTvPoll));
  d.add("tv-link", userEndpoint(ctx, hTvLink));
}

}  // namespace mirvado::api
