// A real server for the administration tests: the account tests' server (a real
// database file, the real router, HTTP over a socket) with a scanner object,
// plus helpers to call the admin API with or without the admin cookie.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "accounts/fixture.h"
#include "library/library.h"

namespace mirvado::admin_test {

using accounts_test::HeaderList;
using accounts_test::json;
using accounts_test::Reply;

class AdminFixture : public accounts_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // A scanner that is never started: wakes stay pending and can be observed.
    app().Lib = std::make_unique<library::Library>(db(), dataDir());
    start();
  }

  std::string dataDir() { return ctx().DataDir; }

  // Calls /web/api/<name> (name may carry a query) with a JSON body.
  Reply web(const std::string& method, const std::string& name, const json& body = json::object(),
            HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    Reply rep;
    rep.raw =
        testing::httpRequest(method, url("/web/api/" + name),
                             method == "GET" || method == "DELETE" ? "" : body.dump(), headers);
    rep.status = rep.raw.status;
    rep.body = json::parse(rep.raw.body, nullptr, false);
    return rep;
  }

  // The same with the admin cookie `token`.
  Reply as(const std::string& token, const std::string& method, const std::string& name,
           const json& body = json::object()) {
    return web(method, name, body, {{"Cookie", "mvs=" + token}});
  }

  // The token of a "mvs" cookie set by `rep`, "" when none.
  static std::string cookieToken(const Reply& rep) {
    std::string sc = rep.raw.header("Set-Cookie");
    if (sc.rfind("mvs=", 0) != 0) return "";
    return sc.substr(4, sc.find(';') - 4);
  }

  // First-run setup of administrator `username`; returns the session token.
  std::string setUp(const std::string& username = "root", const std::string& password = "secret1") {
    Reply r = web("POST", "setup", {{"username", username}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return cookieToken(r);
  }

  // Signs an existing account in through the admin login; returns the token.
  std::string adminLogin(const std::string& username, const std::string& password) {
    Reply r = web("POST", "login", {{"username", username}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return cookieToken(r);
  }

  library::Library& scanner() { return *app().Lib; }

  // `s` percent-encoded for a query value: everything but unreserved
  // characters.
  static std::string enc(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        out += hex[ch >> 4];
        out += hex[ch & 15];
      }
    }
    return out;
  }
};

}  // namespace mirvado::admin_test
