// The web administration: the admin app's built-in files under "/web/" and the
// admin JSON API under "/web/api/": its endpoint table, the admin guard and the
// eleven handlers (state, setup, login, logout; libraries, scan; users,
// devices; settings, browse, items).
//
// Thread safety: handlers run on many request threads at once. The table is
// built once by webRoutes and only read afterwards. Writes go through the
// store's write lock; the checks that must not race with their write (first-run
// setup, keeping an enabled administrator) run in one transaction with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "admin/context.h"
#include "http/message.h"
#include "http/router.h"

namespace mirvado::admin {

// A handler of the admin API.
using Handler = std::function<void(const Context&, http::Response&, const http::Request&)>;

// The admin guard: runs `next` only for a signed-in account whose role is
// exactly "admin"; everyone else gets NOT_ADMIN (401).
Handler needAdmin(Handler next);

void wState(const Context& ctx, http::Response& w, const http::Request& r);
void wSetup(const Context& ctx, http::Response& w, const http::Request& r);
void wLogin(const Context& ctx, http::Response& w, const http::Request& r);
void wLogout(const Context& ctx, http::Response& w, const http::Request& r);
void wLibraries(const Context& ctx, http::Response& w, const http::Request& r);
void wScan(const Context& ctx, http::Response& w, const http::Request& r);
void wUsers(const Context& ctx, http::Response& w, const http::Request& r);
void wDevices(const Context& ctx, http::Response& w, const http::Request& r);
void wSettings(const Context& ctx, http::Response& w, const http::Request& r);
void wBrowse(const Context& ctx, http::Response& w, const http::Request& r);
void wItems(const Context& ctx, http::Response& w, const http::Request& r);

// The admin API endpoint table.
class Dispatcher {
 public:
  explicit Dispatcher(Context ctx);
  // Serves a request whose path is below "/web/api/": the rest of the path
  // names the endpoint exactly. Unknown names answer NOT_FOUND; a fault
  // escaping a handler answers SERVER_ERROR and the server goes on.
  void serve(http::Response& w, const http::Request& r) const;

 private:
  Context ctx_;
  std::map<std::string, Handler, std::less<>> table_;
};

// Registers "/web/" (the built-in admin app) and "/web/api/" (the admin API).
void webRoutes(http::Router& router, Context ctx);

// The session cookie an admin sign-in sets, and the one that deletes it.
std::string sessionCookie(const std::string& token);
std::string deletedSessionCookie();

}  // namespace mirvado::admin
