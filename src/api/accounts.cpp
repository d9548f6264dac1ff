// The account endpoints: see accounts.h.
#include "api/accounts.h"

#include <chrono>

#include "api/devices.h"
#include "api/errors.h"
#include "api/profiles.h"
#include "common/text.h"
#include "http/version.h"

namespace mirvado::api {

namespace {

using namespace std::chrono_literals;

// Failed sign-in and failed deletion answer only after these pauses, which slow
// password guessing; the answer waits on a timer, not on a worker thread.
constexpr auto kLoginFailDelay = 400ms;
constexpr auto kDeleteFailDelay = 300ms;

// The hashing pool is full. The answer waits as long as a failed sign-in does (on a
// timer, holding no worker), so a client that retries at once cannot turn a storm
// of sign-ins into a flood of cheap refusals, and "busy" never answers faster than
// "wrong password".
void answerBusy(http::Response& w) {
  fail(w, errs::kServerBusy);
  w.headers.set("Retry-After", "1");
  w.delay = kLoginFailDelay;
}

constexpr size_t kMinPasswordBytes = 6;

json limitsJSON() { return json{{"phone", 1}, {"tablet", 1}, {"tv", 1}}; }

json signedIn(const std::string& token, const User& u) {
  return json{{"ok", true}, {"data", {{"token", token}, {"user", userJSON(u)}}}};
}

}  // namespace

json userJSON(const User& u) {
  return json{{"id", u.ID}, {"name", u.Name}, {"username", u.Username}, {"email", u.Email},
              {"role", u.Role}};
}

void hServerInfo(const Context& ctx, http::Response& w, const http::Request& r) {
  ok(w, json{{"server", "mirvado"},
             {"api", 2},
             {"name", ctx.serverName()},
             {"version", kVersion},
             {"web", baseURL(r)},
             {"support", ctx.DB.Setting("support_email", "")},
             {"register", ctx.DB.SettingBool("allow_register", false)},
             {"personal", true},
             {"music", true}});
}

void hLogin(const Context& ctx, http::Response& w, const http::Request& r) {
  json body = readBody(r);
  std::string login(text::trimSpace(str(body, "username")));
  if (login.empty()) login = text::trimSpace(str(body, "email"));
  std::string password = str(body, "password");

  auto [user, hash] = findUserForLogin(ctx, login);
  // Without an account the check is spent all the same, so the answer time does
  // not tell which logins exist.
  std::optional<bool> good = checkPasswordPooled(ctx, user ? hash : std::string(), password);
  if (!good) {
    answerBusy(w);
    return;
  }
  if (!user || !*good) {
    fail(w, errs::kInvalidCredentials);
    w.delay = kLoginFailDelay;
    return;
  }

  Device device = deviceFromInput(body).value_or(legacyDevice());
  auto token = deviceLogin(ctx, *user, device, clientIP(r));
  if (!token) {
    fail(w, token.error());
    return;
  }
  writeJSON(w, 200, signedIn(*token, *user));
}

void hRegister(const Context& ctx, http::Response& w, const http::Request& r) {
  if (!ctx.DB.SettingBool("allow_register", false)) {
    fail(w, errs::kRegistrationClosed);
    return;
  }
  json body = readBody(r);
  std::string name(text::trimSpace(str(body, "name")));
  std::string email(text::trimSpace(str(body, "email")));
  std::string password = str(body, "password");
  // bcrypt cannot take passwords beyond 72 bytes; they are refused like short ones
  // rather than silently shortened.
  if (name.empty() || email.find('@') == std::string::npos ||
      password.size() < kMinPasswordBytes || !passwordHashable(password)) {
    fail(w, errs::kInvalidRegistration);
    return;
  }

  // Self-registered accounts sign in with their e-mail address as the username.
  auto user = createUser(ctx, name, email, email, password, "user");
  if (!user) {
    switch (user.error().kind) {
      case CreateUserError::Kind::Database:
        fail(w, errs::kEmailTaken);
        break;
      case CreateUserError::Kind::Busy:
        answerBusy(w);
        break;
      case CreateUserError::Kind::Password:
        fail(w, errs::kServerError);
        break;
    }
    return;
  }

  Device device = deviceFromInput(body).value_or(legacyDevice());
  auto token = deviceLogin(ctx, *user, device, clientIP(r));
  if (!token) {
    fail(w, token.error());  // the account stays created; the app can sign in later
    return;
  }
  writeJSON(w, 201, signedIn(*token, *user));
}

void hForgot(const Context& ctx, http::Response& w, const http::Request&) {
  writeJSON(w, 200,
            json{{"ok", true},
                 {"message",
                  "Ask the administrator of " + ctx.serverName() + " to reset your password."}});
}

void hProfile(const Context& ctx, http::Response& w, const http::Request&, const User& u) {
  ok(w, json{{"id", u.ID},
             {"name", u.Name},
             {"username", u.Username},
             {"email", u.Email},
             {"role", u.Role},
             {"status", "active"},
             {"is_active", true},
             {"joined_at", u.CreatedAt},
             {"last_login", u.LastLogin ? json(*u.LastLogin) : json(nullptr)},
             {"expires_at", nullptr},
             {"plan",
              {{"id", 0}, {"name", ctx.serverName()}, {"description", "Personal media server"}}}});
}

void hDevices(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  if (r.method == "POST") {
    json body = readBody(r);
    if (auto id = text::parseInt64(str(body, "remove"))) {
      // Web sessions (browsers, the admin panel) are managed elsewhere and cannot
      // be removed here. A failure shows in the list that follows.
      (void)ctx.DB.Exec2("DELETE FROM sessions WHERE id=? AND user_id=? AND device_type<>'web'",
                         {*id, u.ID});
    }
  }

  const std::string& mine = u.Session ? u.Session->Token : std::string();
  json devices = json::array();
  auto listed = ctx.DB.query(
      "SELECT id,device_type,device_name,created_at,last_seen,token FROM sessions "
      "WHERE user_id=? AND device_type<>'web' ORDER BY last_seen DESC",
      {u.ID}, [&](const store::Row& row) {
        devices.push_back(json{{"id", row.i64(0)},
                               {"type", row.text(1)},
                               {"name", row.text(2)},
                               {"signed_in", row.text(3)},
                               {"last_seen", row.text(4)},
                               {"current", !mine.empty() && secretEquals(row.text(5), mine)}});
      });
  if (!listed) {
    fail(w, errs::kServerError);
    return;
  }
  ok(w, json{{"devices", devices}, {"website", false}, {"limits", limitsJSON()}});
}

void hLogout(const Context& ctx, http::Response& w, const http::Request& r) {
  std::string token = bearer(r);
  if (!token.empty()) {
    // Answering "Signed out." while the token still works would mislead the user.
    if (auto res = ctx.DB.Exec2("DELETE FROM sessions WHERE token=?", {token}); !res) {
      fail(w, errs::kServerError);
      return;
    }
  }
  writeJSON(w, 200, json{{"ok", true}, {"message", "Signed out."}});
}

void hDeviceSession(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  auto device = deviceFromInput(readBody(r));
  if (!device) {
    fail(w, errs::kInvalidDevice);
    return;
  }
  const Session& s = u.Session.value();  // always set behind the user guard
  if (s.DeviceID != device->ID && s.DeviceType == device->Type) {
    // Best effort: the session keeps working under its old id if this fails.
    (void)ctx.DB.Exec2("UPDATE sessions SET device_id=?, app=? WHERE id=?",
                       {device->ID, device->App, s.ID});
  }
  ok(w, json{{"token", s.Token}, {"upgraded", false}});
}

void hDeleteAccount(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  json body = readBody(r);
  auto stored = ctx.DB.queryText("SELECT password_hash FROM users WHERE id=?", {u.ID});
  std::string hash = stored && *stored ? **stored : std::string();
  std::optional<bool> good = checkPasswordPooled(ctx, hash, str(body, "password"));
  if (!good) {
    answerBusy(w);
    return;
  }
  if (!*good) {
    fail(w, errs::kWrongPassword);
    w.delay = kDeleteFailDelay;
    return;
  }

  // The last-administrator rule is part of the delete itself, so two
  // administrators deleting themselves at once cannot leave the server without one.
  auto res = ctx.DB.Exec2(
      "DELETE FROM users WHERE id=? AND (role<>'admin' OR "
      "(SELECT COUNT(*) FROM users WHERE role='admin')>=2)",
      {u.ID});
  if (!res) {
    fail(w, errs::kServerError);
    return;
  }
  if (res->rowsAffected == 0 && userByID(ctx, u.ID)) {
    fail(w, errs::kLastAdminSelf);
    return;
  }
  writeJSON(w, 200, json{{"ok", true}, {"message", "Your account has been deleted."}});
}

void addAccountEndpoints(Dispatcher& d, const Context& ctx) {
  d.add("server-info", openEndpoint(ctx, hServerInfo));
  d.add("app-login", openEndpoint(ctx, hLogin));
  d.add("app-register", openEndpoint(ctx, hRegister));
  d.add("forgot-password", openEndpoint(ctx, hForgot));
  d.add("profile", userEndpoint(ctx, hProfile));
  d.add("devices", userEndpoint(ctx, hDevices));
  d.add("profiles", userEndpoint(ctx, hProfiles));
  d.add("logout", openEndpoint(ctx, hLogout));
  d.add("device-session", userEndpoint(ctx, hDeviceSession));
  d.add("delete-account", userEndpoint(ctx, hDeleteAccount));
}

}  // namespace mirvado::api
