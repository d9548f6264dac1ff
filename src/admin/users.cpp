// The users and devices endpoints of the admin API.
//
// Design: the server never drops to zero enabled administrators. Every change
// that could do so (a role change, a disable, a deletion) runs in one
// transaction that counts the enabled administrators before and after the write
// and rolls back when the last one went, so two administrators demoting each
// other at once cannot both win: the store's write lock orders the two
// transactions.
#include "admin/admin.h"
#include "admin/common.h"
#include "admin/input.h"
#include "api/accounts.h"
#include "api/auth.h"
#include "api/errors.h"
#include "common/text.h"

namespace mirvado::admin {

using api::json;

namespace {

using Tx = store::Store::Tx;

// The count runs inside the given transaction, so it sees that transaction's own writes made
// before it.
tl::expected<int64_t, store::Error> enabledAdmins(Tx& tx) {
  int64_t n = 0;
  auto q = tx.query("SELECT COUNT(*) FROM users WHERE role='admin' AND disabled=0", {},
                    [&](const store::Row& row) { n = row.i64(0); });
  if (!q) return tl::unexpected(q.error());
  return n;
}

// Runs `change` in one transaction and keeps it only when an enabled
// administrator remains (or none was there before). Returns false when the
// change was refused for that reason; other failures are not reported.
bool keepingAnAdmin(store::Store& db,
                    const std::function<tl::expected<void, store::Error>(Tx&)>& change) {
  // refused tells the last-administrator rollback apart from store errors, which also roll back
  // but leave the result true.
  bool refused = false;
  (void)db.transaction([&](Tx& tx) -> tl::expected<void, store::Error> {
    auto before = enabledAdmins(tx);
    if (!before) return tl::unexpected(before.error());
    // The change runs between the two counts; its failure is passed up unchanged and rolls the
    // transaction back.
    if (auto done = change(tx); !done) return done;
    auto after = enabledAdmins(tx);
    if (!after) return tl::unexpected(after.error());
    // The before > 0 test lets changes through on a server that already had no enabled
    // administrator (before 0, after 0); before 1, after 0 is refused. The returned error only
    // forces the rollback, and callers learn of the refusal through refused.
    if (*before > 0 && *after == 0) {
      refused = true;
      return tl::unexpected(store::Error{0, "last enabled administrator"});
    }
    return {};
  });
  return !refused;
}

// answered is set only when this function wrote a failure; on success it stays false, so wUsers
// answers with the user list.
void createAccount(const Context& ctx, http::Response& w, const json& body, bool& answered) {
  std::string name(text::trimSpace(api::str(body, "name")));
  std::string username(text::trimSpace(api::str(body, "username")));
  std::string password = api::str(body, "password");
  // The length is counted in bytes, and passwordHashable refuses passwords the hasher cannot take,
  // so these are rejected rather than shortened.
  if (username.empty() || password.size() < kMinPasswordBytes || !api::passwordHashable(password)) {
    api::fail(w, api::errs::kSetupInput);
    answered = true;
    return;
  }
  // Any role other than exactly "admin" creates a plain user.
  std::string role = api::str(body, "role") == "admin" ? "admin" : "user";
  std::string email(text::trimSpace(api::str(body, "email")));
  if (name.empty()) name = username;
  auto user = api::createUser(ctx.Api, name, username, email, password, role);
  if (user) return;
  answered = true;
  // Every database failure is reported as a taken username.
  switch (user.error().kind) {
    case api::CreateUserError::Kind::Database:
      api::fail(w, api::errs::kUsernameTaken);
      break;
    case api::CreateUserError::Kind::Busy:
      answerBusy(w);
      break;
    case api::CreateUserError::Kind::Password:
      api::fail(w, api::errs::kServerError);
      break;
  }
}

void editAccount(const Context& ctx, http::Response& w, int64_t id, const json& body,
                 bool& answered) {
  std::string password = api::str(body, "password");
  std::optional<std::string> hash;
  // An empty password keeps the current one; it is never a request to clear it.
  if (!password.empty()) {
    if (password.size() < kMinPasswordBytes || !api::passwordHashable(password)) {
      api::fail(w, api::errs::kPasswordShort);
      answered = true;
      return;
    }
    // The hash is computed on the hashing pool before the transaction opens, so the transaction
    // does not wait on it. An empty outer result is answered as busy, and an empty inner one as a
    // server error.
    auto hashed = ctx.Api.Hashing.call([&] { return api::hashPassword(password); });
    if (!hashed) {
      answerBusy(w);
      answered = true;
      return;
    }
    if (!*hashed) {
      api::fail(w, api::errs::kServerError);
      answered = true;
      return;
    }
    hash = **hashed;
  }
  const std::string role = api::str(body, "role");
  // Role values other than "admin" and "user" are ignored rather than refused.
  const bool setRole = role == "admin" || role == "user";
  const std::string disabled = api::str(body, "disabled");
  // Any non-empty value counts as a request; only "1" disables, and any other value enables.
  const bool setDisabled = !disabled.empty();
  // With nothing to change, no transaction runs and the user list is answered.
  if (!hash && !setRole && !setDisabled) return;

  // All the writes share one transaction, so when the role or disable write would leave no enabled
  // administrator, the password change and session removal roll back too. An unknown id updates no
  // rows and leaves both counts equal.
  bool kept = keepingAnAdmin(ctx.Api.DB, [&](Tx& tx) -> tl::expected<void, store::Error> {
    if (hash) {
      auto a = tx.exec("UPDATE users SET password_hash=? WHERE id=?", {*hash, id});
      if (!a) return tl::unexpected(a.error());
      // Signs the account out of every app and TV; its browser sessions
      // stay.
      auto b = tx.exec("DELETE FROM sessions WHERE user_id=? AND device_type<>'web'", {id});
      if (!b) return tl::unexpected(b.error());
    }
    if (setRole) {
      auto c = tx.exec("UPDATE users SET role=? WHERE id=?", {role, id});
      if (!c) return tl::unexpected(c.error());
    }
    if (setDisabled) {
      auto d = tx.exec("UPDATE users SET disabled=? WHERE id=?", {disabled == "1" ? 1 : 0, id});
      if (!d) return tl::unexpected(d.error());
    }
    return {};
  });
  // Store errors leave kept true, so the unchanged list is answered with no error shown.
  if (!kept) {
    api::fail(w, kLastAdminChange);
    answered = true;
  }
}

// devices counts only non-web sessions, the same ones wDevices lists.
void answerUsers(const Context& ctx, http::Response& w) {
  json list = json::array();
  auto q = ctx.Api.DB.query(
      "SELECT u.id,u.name,u.username,u.email,u.role,u.disabled,u.created_at,"
      "COALESCE(u.last_login,''),(SELECT COUNT(*) FROM sessions s WHERE "
      "s.user_id=u.id AND "
      "s.device_type<>'web') FROM users u ORDER BY u.id",
      {}, [&](const store::Row& row) {
        list.push_back(json{{"id", row.i64(0)},
                            {"name", row.text(1)},
                            {"username", row.text(2)},
                            {"email", row.text(3)},
                            {"role", row.text(4)},
                            {"disabled", row.i64(5) == 1},
                            {"created_at", row.text(6)},
                            {"last_login", row.text(7)},
                            {"devices", row.i64(8)}});
      });
  if (!q) {
    api::fail(w, api::errs::kServerError);
    return;
  }
  api::ok(w, list);
}

}  // namespace

void wUsers(const Context& ctx, http::Response& w, const http::Request& r) {
  bool answered = false;
  if (r.method == "POST") {
    json body = api::readBody(r);
    // A missing or unparsable id gives 0, which creates an account instead of editing one.
    int64_t id = parseID(api::str(body, "id"));
    if (id < 1)
      createAccount(ctx, w, body, answered);
    else
      editAccount(ctx, w, id, body, answered);
  } else if (r.method == "DELETE") {
    int64_t id = parseID(r.query("id"));
    // Deleting a disabled administrator or an unknown id leaves the enabled count unchanged, so
    // only removing the last enabled administrator is refused.
    bool kept = keepingAnAdmin(ctx.Api.DB, [&](Tx& tx) -> tl::expected<void, store::Error> {
      auto d = tx.exec("DELETE FROM users WHERE id=?", {id});
      if (!d) return tl::unexpected(d.error());
      return {};
    });
    if (!kept) {
      // A refused deletion uses kLastAdmin, while a refused edit uses kLastAdminChange.
      api::fail(w, api::errs::kLastAdmin);
      answered = true;
    }
  }
  // Every path that wrote no failure answers with the current user list, GET and unknown methods
  // included.
  if (!answered) answerUsers(ctx, w);
}

void wDevices(const Context& ctx, http::Response& w, const http::Request& r) {
  // The delete has no device_type filter, so a web session can be removed by id even though the
  // list below shows only non-web sessions.
  if (r.method == "DELETE")
    (void)ctx.Api.DB.Exec2("DELETE FROM sessions WHERE id=?", {parseID(r.query("id"))});
  json list = json::array();
  // The inner join leaves out sessions whose user row is missing, and the newest last_seen comes
  // first.
  auto q = ctx.Api.DB.query(
      "SELECT "
      "s.id,u.name,s.device_type,s.device_name,s.app,s."
      "ip,s.created_at,s.last_seen FROM "
      "sessions s JOIN users u ON u.id=s.user_id WHERE "
      "s.device_type<>'web' ORDER BY s.last_seen "
      "DESC",
      {}, [&](const store::Row& row) {
        list.push_back(json{{"id", row.i64(0)},
                            {"user", row.text(1)},
                            {"type", row.text(2)},
                            {"name", row.text(3)},
                            {"app", row.text(4)},
                            {"ip", row.text(5)},
                            {"signed_in", row.text(6)},
                            {"last_seen", row.text(7)}});
      });
  if (!q) {
    api::fail(w, api::errs::kServerError);
    return;
  }
  api::ok(w, list);
}

}  // namespace mirvado::admin
