// The admin API frame: the endpoint table and its dispatch, the admin guard,
// the session cookie, and the four endpoints open without an administrator's
// session: state, setup, login and logout.
#include "admin/admin.h"

#include <chrono>
#include <exception>

#include "admin/common.h"
#include "api/accounts.h"
#include "api/auth.h"
#include "api/devices.h"
#include "api/dispatch.h"
#include "api/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "http/fileserve.h"
#include "http/version.h"
#include "library/library.h"

namespace mirvado::admin {

using api::json;

namespace {

using namespace std::chrono_literals;

// Removed from the request path before the table lookup, so "/web/api/login" is looked up as
// "login"; a path without this prefix is looked up whole.
constexpr std::string_view kPrefix = "/web/api/";
// The pause added to a failed sign-in and to a busy answer.
constexpr auto kLoginFailDelay = 400ms;
// 2592000 seconds is 30 × 86400, so the cookie lasts 30 days.
constexpr int64_t kCookieMaxAge = 2592000;  // 30 days

// Signs `user` in from the admin app: a new "web" session, its cookie, and the
// account as the answer.
void signIn(const Context& ctx, http::Response& w, const http::Request& r, const api::User& user) {
  // Each admin sign-in registers its own "web" device with a fresh random id, so every sign-in
  // gets a separate session.
  api::Device device{"web", "web" + api::randHex(8), "Admin panel", ""};
  auto token = api::deviceLogin(ctx.Api, user, device, api::clientIP(r));
  // When the session cannot be made, the error is answered and no cookie is set.
  if (!token) {
    api::fail(w, token.error());
    return;
  }
  // The cookie header is added after the body, so a successful answer carries both the account and
  // its session.
  api::ok(w, api::userJSON(user));
  w.headers.add("Set-Cookie", sessionCookie(*token));
}

}  // namespace

// Used when the hashing pool turns the work down: the client is told to retry after one second,
// and the answer is also held back by the sign-in pause.
void answerBusy(http::Response& w) {
  api::fail(w, api::errs::kServerBusy);
  w.headers.set("Retry-After", "1");
  w.delay = kLoginFailDelay;
}

// For the token "ab" this gives "mvs=ab; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict".
std::string sessionCookie(const std::string& token) {
  return "mvs=" + token + "; Path=/; Max-Age=" + std::to_string(kCookieMaxAge) +
         "; HttpOnly; SameSite=Strict";
}

// Same name and path as the session cookie with Max-Age=0, so the browser replaces it and drops it
// at once.
std::string deletedSessionCookie() { return "mvs=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"; }

Handler needAdmin(Handler next) {
  return [next = std::move(next)](const Context& ctx, http::Response& w, const http::Request& r) {
    // The account is looked up on every request; nothing is cached between calls.
    auto user = api::authUser(ctx.Api, r);
    if (!user || user->Role != "admin") {
      api::fail(w, api::errs::kNotAdmin);
      return;
    }
    next(ctx, w, r);
  };
}

// Anyone may call this: the general fields go to every caller, while the account and the per-kind
// item counts are added only for an administrator.
void wState(const Context& ctx, http::Response& w, const http::Request& r) {
  auto user = api::authUser(ctx.Api, r);
  json addresses = nullptr;
  if (ctx.Addresses) {
    auto list = ctx.Addresses();
    // An empty address list is sent as null, the same as having no address provider.
    if (!list.empty()) addresses = list;
  }
  json data{{"configured", ctx.Api.DB.Configured()},
            {"name", ctx.Api.serverName()},
            {"version", kVersion},
            {"port", ctx.Port},
            {"addresses", std::move(addresses)},
            {"os", kOsName},
            {"scan", scanState(ctx)}};
  if (user && user->Role == "admin") {
    data["user"] = api::userJSON(*user);
    json counts = json::object();
    (void)ctx.Api.DB.query("SELECT kind, COUNT(*) FROM items GROUP BY kind", {},
                           [&](const store::Row& row) { counts[row.text(0)] = row.i64(1); });
    data["counts"] = std::move(counts);
  }
  api::ok(w, data);
}

void wSetup(const Context& ctx, http::Response& w, const http::Request& r) {
  store::Store& db = ctx.Api.DB;
  if (db.Configured()) {
    api::fail(w, api::errs::kAlreadySetUp);
    return;
  }
  json body = api::readBody(r);
  // Name and username are trimmed, but the password is kept byte for byte.
  std::string name(text::trimSpace(api::str(body, "name")));
  std::string username(text::trimSpace(api::str(body, "username")));
  std::string password = api::str(body, "password");
  // bcrypt takes at most 72 bytes; longer passwords are refused rather than
  // cut.
  if (username.empty() || password.size() < kMinPasswordBytes || !api::passwordHashable(password)) {
    api::fail(w, api::errs::kSetupInput);
    return;
  }
  std::string serverName(text::trimSpace(api::str(body, "server_name")));
  std::string email(text::trimSpace(api::str(body, "email")));
  if (name.empty()) name = username;

  // The hash is made before the transaction: it takes tens of milliseconds, and
  // the write lock must not be held that long.
  auto hashed = ctx.Api.Hashing.call([&] { return api::hashPassword(password); });
  // The outer empty means the pool refused the work (busy); an empty inner value means hashing
  // itself failed.
  if (!hashed) {
    answerBusy(w);
    return;
  }
  if (!*hashed) {
    api::fail(w, api::errs::kServerError);
    return;
  }

  // The first-run test, the server name and the account are one transaction: of
  // two simultaneous setups exactly one creates an administrator, and a failed
  // one leaves neither the account nor the new name behind.
  bool already = false;
  int64_t id = 0;
  auto done = db.transaction([&](store::Store::Tx& tx) -> tl::expected<void, store::Error> {
    int64_t admins = 0;
    auto counted = tx.query("SELECT COUNT(*) FROM users WHERE role='admin'", {},
                            [&](const store::Row& row) { admins = row.i64(0); });
    if (!counted) return tl::unexpected(counted.error());
    // The flag is what tells "already set up" apart from a database error once the transaction has
    // rolled back.
    if (admins > 0) {
      already = true;
      return tl::unexpected(store::Error{0, "already set up"});
    }
    if (!serverName.empty()) {
      auto set = tx.exec(
          "INSERT INTO settings(key,value) VALUES(?,?) ON "
          "CONFLICT(key) DO UPDATE SET "
          "value=excluded.value",
          {"server_name", serverName});
      if (!set) return tl::unexpected(set.error());
    }
    auto inserted = tx.exec(
        "INSERT INTO users(name,username,email,password_hash,role) "
        "VALUES(?,?,?,?,'admin')",
        {name, username, email, **hashed});
    if (!inserted) return tl::unexpected(inserted.error());
    // The id is read inside the transaction and used only after a successful commit.
    id = inserted->lastInsertId;
    return {};
  });
  if (!done) {
    api::fail(w, already ? api::errs::kAlreadySetUp : api::errs::kServerError);
    return;
  }
  // The account is read back from the database, so the sign-in answer shows the stored row.
  auto user = api::userByID(ctx.Api, id);
  if (!user) {
    api::fail(w, api::errs::kServerError);
    return;
  }
  signIn(ctx, w, r, *user);
}

void wLogin(const Context& ctx, http::Response& w, const http::Request& r) {
  json body = api::readBody(r);
  std::string login(text::trimSpace(api::str(body, "username")));
  std::string password = api::str(body, "password");
  auto [user, hash] = api::findUserForLogin(ctx.Api, login);
  // Without an account the check is spent all the same, so the answer time does
  // not tell which logins exist.
  std::optional<bool> good =
      api::checkPasswordPooled(ctx.Api, user ? hash : std::string(), password);
  if (!good) {
    answerBusy(w);
    return;
  }
  // A missing account and a wrong password get the same error and the same pause.
  if (!user || !*good) {
    api::fail(w, api::errs::kInvalidCredentials);
    w.delay = kLoginFailDelay;
    return;
  }
  // The role is checked only after the password is correct, so the separate "not an administrator"
  // error appears only for valid credentials.
  if (user->Role != "admin") {
    api::fail(w, api::errs::kNotAdminSignIn);
    return;
  }
  signIn(ctx, w, r, *user);
}

void wLogout(const Context& ctx, http::Response& w, const http::Request& r) {
  // The stored session is deleted only when the cookie is present; the answer is ok either way,
  // and the cookie is always cleared.
  if (auto token = r.cookie("mvs"))
    (void)ctx.Api.DB.Exec2("DELETE FROM sessions WHERE token=?", {*token});
  api::ok(w, true);
  w.headers.add("Set-Cookie", deletedSessionCookie());
}

// Four endpoints are open to everyone; the other seven run only behind the admin guard.
Dispatcher::Dispatcher(Context ctx) : ctx_(std::move(ctx)) {
  table_.emplace("state", wState);
  table_.emplace("setup", wSetup);
  table_.emplace("login", wLogin);
  table_.emplace("logout", wLogout);
  table_.emplace("libraries", needAdmin(wLibraries));
  table_.emplace("scan", needAdmin(wScan));
  table_.emplace("users", needAdmin(wUsers));
  table_.emplace("devices", needAdmin(wDevices));
  table_.emplace("settings", needAdmin(wSettings));
  table_.emplace("browse", needAdmin(wBrowse));
  table_.emplace("items", needAdmin(wItems));
}

void Dispatcher::serve(http::Response& w, const http::Request& r) const {
  std::string_view name(r.path);
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  auto it = table_.find(name);
  if (it == table_.end()) {
    api::fail(w, api::errs::kUnknownEndpoint);
    return;
  }
  // The fault is logged with control characters escaped, so it stays on one log line, and then
  // rethrown so recoverInto can answer it.
  api::recoverInto(w, [&] {
    try {
      it->second(ctx_, w, r);
    } catch (const std::exception& e) {
      log::printf("admin {}: {}", text::escapeControl(name), text::escapeControl(e.what()));
      throw;
    }
  });
}

void webRoutes(http::Router& router, Context ctx) {
  // Shared ownership lets every copy of the route handler use the one dispatcher.
  auto api = std::make_shared<Dispatcher>(std::move(ctx));
  router.handle("/web/api/",
                [api](http::Response& w, const http::Request& r) { api->serve(w, r); });
  router.handle("/web/", [](http::Response& w, const http::Request& r) {
    // Removing the five characters of "/web/" turns "/web/app.js" into "app.js".
    http::serveEmbedded(w, r, std::string_view(r.path).substr(5));
  });
}

}  // namespace mirvado::admin
