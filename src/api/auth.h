// Accounts and bearer-token sessions: the signed-in User of a request, account
// look-up for sign-in, account creation with bcrypt-hashed passwords, the user
// guard, and the small request helpers the account handlers share.
//
// Thread safety: every function may run on any number of request threads at once.
// Reads use the store's pool without locking; writes go through Store::Exec2.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "api/context.h"
#include "http/message.h"
#include "store/store.h"

namespace mirvado::api {

// The device session through which a request came.
struct Session {
  int64_t ID = 0;
  std::string DeviceType;
  std::string DeviceID;
  std::string DeviceName;
  std::string Token;
};

// An account as the handlers see it.
struct User {
  int64_t ID = 0;
  std::string Name;
  std::string Username;
  std::string Email;
  std::string Role;  // "user" or "admin"
  bool Disabled = false;
  std::string CreatedAt;                 // UTC "YYYY-MM-DD HH:MM:SS"
  std::optional<std::string> LastLogin;  // none before the first sign-in
  std::optional<api::Session> Session;   // none when loaded without a request
};

// A handler behind the user guard: receives the User the guard resolved.
using UserHandler = std::function<void(http::Response&, const http::Request&, const User&)>;

// --- random texts and secrets ------------------------------------------------

// `n` bytes from the system's secure random source as 2·n lower-case hex digits.
// Throws std::runtime_error if the random source fails (the dispatcher answers
// SERVER_ERROR); a predictable token is never handed out.
std::string randHex(size_t n);

// Compares two secrets in time that depends only on their lengths.
bool secretEquals(std::string_view a, std::string_view b);

// --- passwords -----------------------------------------------------------------

// bcrypt reads at most 72 bytes and stops at a NUL byte, so longer passwords and
// passwords holding a NUL would be silently shortened. Such passwords are refused:
// they can neither be stored nor match.
inline constexpr size_t kMaxPasswordBytes = 72;
bool passwordHashable(std::string_view password);

// bcrypt with cost 10, in the "$2a$" text form (60 characters). Fails when the
// password is not hashable, or the random source or the hashing fails; never
// returns an empty or malformed hash.
tl::expected<std::string, std::string> hashPassword(std::string_view password);

// True only when `hash` is a well-formed bcrypt hash and bcrypt's comparison of
// `password` with it succeeds. Empty or malformed hashes never match.
bool checkPassword(std::string_view hash, std::string_view password);

// Spends the time of one checkPassword without any account: called when sign-in
// finds no account, so the answer time does not tell which logins exist.
void burnPasswordCheck(std::string_view password);

// checkPassword on the context's hashing pool; none when the pool has no room (the
// caller answers SERVER_BUSY). Without an account (`hash` empty) it spends the
// time of a check all the same. Passwords bcrypt cannot take never match and
// cost no pool time.
std::optional<bool> checkPasswordPooled(const Context& ctx, std::string_view hash,
                                        std::string_view password);

// --- request helpers -----------------------------------------------------------

// The client's address: "CF-Connecting-IP", else the first entry of
// "X-Forwarded-For", else the host part of the connection's remote address.
// Only recorded and shown; no access decision depends on it.
std::string clientIP(const http::Request& r);

// The token of an "Authorization: Bearer <64 hex digits>" header, lower-cased,
// or "" when the header is missing or has another form.
std::string bearer(const http::Request& r);

// --- accounts and sessions -----------------------------------------------------

// The account with this id, without a session; none when missing or unreadable.
std::optional<User> userByID(const Context& ctx, int64_t id);

// The signed-in account of a request, with its Session: the bearer token, else
// the admin cookie "mvs" when its value is exactly 64 characters. None for a
// missing or unknown token, a deleted or disabled account, or a database failure.
// Refreshes the session's last_seen and ip at most every 5 minutes.
std::optional<User> authUser(const Context& ctx, const http::Request& r);

// The enabled account whose username, or non-empty e-mail address, equals
// `login` ignoring ASCII case, with its password hash; (none, "") otherwise.
std::pair<std::optional<User>, std::string> findUserForLogin(const Context& ctx,
                                                             std::string_view login);

// Why createUser failed.
struct CreateUserError {
  enum class Kind {
    Password,  // the password cannot be hashed (not hashable, or hashing failed)
    Busy,      // the hashing pool had no room; nothing was stored
    Database,  // the insert failed; most often the UNIQUE username rule
  };
  Kind kind;
  std::string message;
};

// Creates an account with a bcrypt hash of `password`, computed on the context's
// hashing pool. The arguments arrive validated and trimmed; nothing is checked
// here except that the password can be hashed, so an account is never stored with
// an empty or invalid hash.
tl::expected<User, CreateUserError> createUser(const Context& ctx, std::string_view name,
                                               std::string_view username, std::string_view email,
                                               std::string_view password, std::string_view role);

// The user guard: answers INVALID_SESSION when authUser finds nobody, else runs
// `next` with the User.
http::Handler needUser(const Context& ctx, UserHandler next);

// Endpoint handlers as the endpoint tables register them, bound to a context that
// outlives the table: `openEndpoint` without a guard, `userEndpoint` behind needUser.
using OpenEndpointFn = void (*)(const Context&, http::Response&, const http::Request&);
using UserEndpointFn = void (*)(const Context&, http::Response&, const http::Request&, const User&);
http::Handler openEndpoint(const Context& ctx, OpenEndpointFn h);
http::Handler userEndpoint(const Context& ctx, UserEndpointFn h);

}  // namespace mirvado::api
