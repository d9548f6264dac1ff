// A real server for the account tests: an App with its database in a fresh temp
// folder, the real router and middleware, served by TestServer on an ephemeral
// port, and small helpers to call the app API over HTTP and to look into the
// database.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/auth.h"
#include "api/context.h"
#include "api/hashing.h"
#include "http/router.h"
#include "http/server.h"
#include "server/app.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace mirvado::accounts_test {

using json = nlohmann::json;
using testing::HeaderList;

struct Reply {
  int status = 0;
  json body;  // the decoded JSON answer (discarded when it was not JSON)
  testing::HttpResult raw;
};

// A 64-digit token that no session holds.
inline const std::string kUnknownToken(64, 'f');

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirvado-accounts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    app_ = std::make_unique<App>(dir_, 0);
    auto db = store::Store::Open(dir_ + "/mirvado.db");
    ASSERT_TRUE(db) << db.error().message;
    app_->DB = std::move(*db);
    start();
  }

  void TearDown() override {
    server_.reset();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // (Re)starts the server; `opts` lets a test pick the worker pool size.
  void start(http::ServerOptions opts = {}) {
    server_.reset();
    auto router = std::make_shared<http::Router>();
    app_->routes(*router);
    auto handled = handled_;
    server_ = std::make_unique<testing::TestServer>(
        http::commonHeaders([router, handled](http::Response& w, const http::Request& r) {
          router->serve(w, r);
          handled->fetch_add(1);
        }),
        opts);
  }

  // Restarts the server with a hashing pool of `threads` threads admitting at most
  // `capacity` jobs.
  void restartWithPool(size_t threads, size_t capacity) {
    server_.reset();  // no handler may hold the old pool while it goes
    app_->Hashing = std::make_unique<api::HashPool>(threads, capacity);
    start();
  }

  // Requests whose handler has returned (their answer may still wait on its delay).
  int handled() const { return handled_->load(); }

  App& app() { return *app_; }
  // What the handlers see of the app (its hashing pool as it is now).
  api::Context ctx() { return app_->apiContext(); }
  store::Store& db() { return *app_->DB; }
  std::string url(const std::string& target) const { return server_->url(target); }

  // Calls an app API endpoint with a JSON body.
  Reply call(const std::string& name, const json& body = json::object(), HeaderList headers = {},
             const std::string& method = "POST") {
    headers.emplace_back("Content-Type", "application/json");
    return send(method, name, body.dump(), headers);
  }

  // Same, signed in with a bearer token.
  Reply callAs(const std::string& token, const std::string& name,
               const json& body = json::object(), HeaderList headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    return call(name, body, headers);
  }

  Reply send(const std::string& method, const std::string& name, const std::string& body,
             const HeaderList& headers) {
    Reply rep;
    rep.raw = testing::httpRequest(method, url("/API_v2/" + name), body, headers);
    rep.status = rep.raw.status;
    rep.body = json::parse(rep.raw.body, nullptr, false);
    return rep;
  }

  // An account made the way the server makes them; returns its id.
  int64_t makeUser(const std::string& username, const std::string& password,
                   const std::string& role = "user", const std::string& email = "",
                   const std::string& name = "Some One") {
    auto u = api::createUser(ctx(), name, username, email, password, role);
    EXPECT_TRUE(u);
    return u ? u->ID : 0;
  }

  // Signs in through app-login and returns the token ("" when refused).
  std::string signIn(const std::string& login, const std::string& password,
                     json device = json::object()) {
    device["username"] = login;
    device["password"] = password;
    Reply r = call("app-login", device);
    if (r.status != 200) return "";
    return r.body["data"]["token"].get<std::string>();
  }

  static json phone(const std::string& id, const std::string& name = "My Phone") {
    return json{{"device_type", "phone"}, {"device_id", id}, {"device_name", name}};
  }

  void exec(const std::string& sql, const store::Args& args = {}) {
    auto r = db().Exec2(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  int64_t count(const std::string& sql, const store::Args& args = {}) {
    auto r = db().queryInt(sql, args);
    EXPECT_TRUE(r) << sql;
    return r && *r ? **r : -1;
  }
  std::string text(const std::string& sql, const store::Args& args = {}) {
    auto r = db().queryText(sql, args);
    EXPECT_TRUE(r) << sql;
    return r && *r ? **r : std::string("<null>");
  }

 private:
  std::string dir_;
  std::unique_ptr<App> app_;
  std::shared_ptr<std::atomic<int>> handled_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<testing::TestServer> server_;
};

}  // namespace mirvado::accounts_test
