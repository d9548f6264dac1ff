// Every route of the HTTP server.
#include <memory>

#include "admin/admin.h"
#include "api/accounts.h"
#include "api/catalog.h"
#include "api/context.h"
#include "api/dispatch.h"
#include "api/hashing.h"
#include "api/media.h"
#include "api/progress.h"
#include "api/signing.h"
#include "api/tv.h"
#include "http/fileserve.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/net.h"
#include "server/app.h"

namespace mirvado {

namespace {

// The endpoint table of the app API; endpoints are bound to `ctx`, which the
// table's route keeps alive.
std::shared_ptr<api::Dispatcher> appEndpoints(const api::Context& ctx) {
  auto d = std::make_shared<api::Dispatcher>();
  api::addAccountEndpoints(*d, ctx);
  api::addCatalogEndpoints(*d, ctx);
  api::addTvEndpoints(*d, ctx);
  api::addPlaybackEndpoints(*d, ctx);
  return d;
}

}  // namespace

api::Context App::apiContext() {
  // The hashing pool and stream key are created only when absent. A pool installed earlier, for
  // example by a test, is kept, and repeated calls reuse the same objects.
  if (!Hashing) {
    // The pool is sized from the worker count of default-constructed ServerOptions, not from the
    // options of any server actually built.
    const auto workers = static_cast<size_t>(http::ServerOptions{}.workerThreads);
    Hashing = std::make_unique<api::HashPool>(api::HashPool::threadsFor(workers),
                                              api::HashPool::capacityFor(workers));
  }
  if (!StreamKeys) StreamKeys = std::make_unique<api::StreamKey>(*DB);
  return api::Context{*DB, DataDir, [this] { return serverName(); }, *Hashing, *StreamKeys};
}

void App::routes(http::Router& router) {
  // One shared context is captured by every handler below, so it lives as long as the router keeps
  // any of them. appEndpoints binds to this same object.
  auto ctx = std::make_shared<api::Context>(apiContext());
  auto api = appEndpoints(*ctx);
  // The lambda captures ctx alongside the dispatcher, because the dispatcher's endpoints refer to
  // ctx without owning it.
  router.handle("/API_v2/",
                [api, ctx](http::Response& w, const http::Request& r) { api->serve(w, r); });
  router.handle("/tv", [ctx](http::Response& w, const http::Request& r) { api::hTvPage(*ctx, w, r); });
  router.handle("/stream/", [ctx](http::Response& w, const http::Request& r) {
    api::hStream(*ctx, w, r);
  });
  router.handle("/img/", [ctx](http::Response& w, const http::Request& r) {
    api::hImage(*ctx, w, r);
  });
  admin::webRoutes(
      router, admin::Context{*ctx, Lib.get(), Port, [] { return platform::LocalAddresses(); }});
  // Requests routed here whose path is not exactly "/" get a plain-text 404. The bare root is
  // redirected to the admin web app.
  router.handle("/", [](http::Response& w, const http::Request& r) {
    if (r.path == "/") {
      w.redirect(302, "/web/");
      return;
    }
    w.plainText(404, "404 page not found");
  });
}

}  // namespace mirvado
