// Every route of the HTTP server.
#include <memory>

#include "api/accounts.h"
#include "api/dispatch.h"
#include "http/fileserve.h"
#include "http/router.h"
#include "server/app.h"

namespace mirvado {

namespace {

// The endpoint table of the app API; endpoints are bound to the one App.
std::shared_ptr<api::Dispatcher> appEndpoints(App& app) {
  auto d = std::make_shared<api::Dispatcher>();
  api::addAccountEndpoints(*d, app);
  return d;
}

}  // namespace

void App::routes(http::Router& router) {
  auto api = appEndpoints(*this);
  router.handle("/API_v2/", [api](http::Response& w, const http::Request& r) { api->serve(w, r); });
  router.handle("/web/", [](http::Response& w, const http::Request& r) {
    http::serveEmbedded(w, r, std::string_view(r.path).substr(5));
  });
  router.handle("/", [](http::Response& w, const http::Request& r) {
    if (r.path == "/") {
      w.redirect(302, "/web/");
      return;
    }
    w.plainText(404, "404 page not found");
  });
}

}  // namespace mirvado
