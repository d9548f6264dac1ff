// Sessions, accounts and passwords: see auth.h.
#include "api/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "api/envelope.h"
#include "api/errors.h"
#include "common/text.h"

namespace mirvado::api {

namespace {

// Built once on first use; (?i) makes the scheme and the hex digits case-insensitive, and \s+
// allows any run of whitespace after "Bearer", but only exactly 64 hex digits are captured.
const RE2& bearerPattern() {
  static const RE2 re("(?i)^Bearer\\s+([a-f0-9]{64})$");
  return re;
}

constexpr int kBcryptCost = 10;
constexpr size_t kBcryptLength = 60;
// authUser rewrites a session's last_seen only when the stored one is more than this many seconds
// old, so a client calling every few seconds costs at most one write per five minutes.
constexpr int64_t kSeenRefreshSeconds = 300;

// "$2a$10$" followed by 53 characters of bcrypt's base-64 alphabet.
bool wellFormedHash(std::string_view h) {
  // Checks only the shape: "$2a$", "$2b$" or "$2y$", a two-digit cost from 00 to 39, "$", then 53
  // characters of bcrypt's alphabet; whether the salt and digest decode is left to crypt_rn.
  if (h.size() != kBcryptLength) return false;
  if (h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$')
    return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9' || h[6] != '$') return false;
  for (char c : h.substr(7)) {
    bool ok = c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// crypt_rn with its ~32 KiB work area on the heap; "" on failure.
std::string bcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // crypt_rn returns null on failure, which becomes "", a string that can never equal a
  // 60-character stored hash.
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr) return {};
  return std::string(out);
}

// Host part of "ip:port" or "[ip]:port"; "" when it cannot be split.
std::string hostOf(std::string_view addr) {
  // "[::1]:8080" gives "::1"; "[::1]" with no port, or a second colon after "]", gives "".
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty() || rest.front() != ':' || rest.find(':', 1) != std::string_view::npos)
      return {};
    return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (addr.find(':') != colon) return {};  // bare IPv6 without brackets: ambiguous
  return std::string(addr.substr(0, colon));
}

// Seconds since the epoch of a UTC "YYYY-MM-DD HH:MM:SS"; none when malformed.
std::optional<int64_t> parseUTC(const std::string& s) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read, so requiring 19 both in size and in consumed rejects
  // shorter fields and trailing text.
  if (s.size() != 19 || std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                                    &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  // Day 31 is accepted in every month; timegm normalizes an impossible day into the following
  // month rather than failing, and second 60 allows a leap second.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

// The account of a row whose columns from `at` on are
// id,name,username,email,role,disabled,created_at,last_login.
User readUser(const store::Row& row, int at = 0) {
  User u;
  u.ID = row.i64(at);
  u.Name = row.text(at + 1);
  u.Username = row.text(at + 2);
  u.Email = row.text(at + 3);
  u.Role = row.text(at + 4);
  // Only the value 1 counts as disabled.
  u.Disabled = row.i64(at + 5) == 1;
  u.CreatedAt = row.text(at + 6);
  if (!row.isNull(at + 7)) u.LastLogin = row.text(at + 7);
  return u;
}

}  // namespace

// --- random texts and secrets ------------------------------------------------

std::string randHex(size_t n) {
  std::string raw(n, '\0');
  // n == 0 skips the random source and yields "".
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // High nibble first: the byte 0xA7 becomes "a7".
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

bool secretEquals(std::string_view a, std::string_view b) {
  // Returning early on differing lengths leaks only the lengths; equal-length inputs are compared
  // by CRYPTO_memcmp over all bytes.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- passwords -----------------------------------------------------------------

bool passwordHashable(std::string_view password) {
  // Exactly 72 bytes is still accepted; 73 is refused.
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

tl::expected<std::string, std::string> hashPassword(std::string_view password) {
  if (!passwordHashable(password))
    return tl::unexpected(std::string("password longer than 72 bytes or holding a NUL byte"));
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1)
    return tl::unexpected(std::string("secure random source failed"));
  // The 16 random bytes become the salt inside a setting string that carries the "$2b$" prefix and
  // the cost.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(rnd), sizeof rnd, setting,
                       sizeof setting) == nullptr)
    return tl::unexpected(std::string("bcrypt salt generation failed"));
  std::string hash = bcrypt(std::string(password), setting);
  // libxcrypt writes "$2b$"; below 256 bytes "$2a$" and "$2b$" compute the same
  // hash, and "$2a$" is the form other implementations expect to read.
  if (!wellFormedHash(hash) || hash.compare(0, 4, "$2b$") != 0)
    return tl::unexpected(std::string("bcrypt hashing failed"));
  hash[2] = 'a';
  return hash;
}

bool checkPassword(std::string_view hash, std::string_view password) {
  if (!wellFormedHash(hash) || !passwordHashable(password)) return false;
  // Using the stored hash as the setting reuses its salt and cost, so the output equals the whole
  // stored hash only when the password matches.
  std::string computed = bcrypt(std::string(password), std::string(hash));
  return secretEquals(computed, hash);
}

void burnPasswordCheck(std::string_view password) {
  // A hash of a random password nobody knows, made once per process.
  static const std::string dummy = hashPassword(randHex(16)).value_or(std::string());
  (void)checkPassword(dummy, password);
}

std::optional<bool> checkPasswordPooled(const Context& ctx, std::string_view hash,
                                        std::string_view password) {
  // Refused before the pool is asked, so such a password never takes a pool slot.
  if (!passwordHashable(password)) return false;
  return ctx.Hashing.call([&] {
    if (hash.empty()) {
      burnPasswordCheck(password);
      return false;
    }
    return checkPassword(hash, password);
  });
}

// --- request helpers -----------------------------------------------------------

std::string clientIP(const http::Request& r) {
  if (auto cf = r.headers.get("CF-Connecting-IP"); !cf.empty()) return std::string(cf);
  if (auto xff = r.headers.get("X-Forwarded-For"); !xff.empty())
    return std::string(text::trimSpace(xff.substr(0, xff.find(','))));
  return hostOf(r.remoteAddr);
}

std::string bearer(const http::Request& r) {
  std::string header(text::trimSpace(r.headers.get("Authorization")));
  std::string token;
  if (!RE2::FullMatch(header, bearerPattern(), &token)) return {};
  // The pattern accepts upper-case digits, so lowering makes a token sent in either case look up
  // the same session row.
  return text::asciiLower(token);
}

// --- accounts and sessions -----------------------------------------------------

std::optional<User> userByID(const Context& ctx, int64_t id) {
  std::optional<User> user;
  auto r = ctx.DB.queryRow(
      "SELECT id,name,username,email,role,disabled,created_at,last_login FROM users WHERE id=?",
      {id}, [&](const store::Row& row) { user = readUser(row); });
  if (!r) return std::nullopt;
  return user;
}

std::optional<User> authUser(const Context& ctx, const http::Request& r) {
  std::string token = bearer(r);
  if (token.empty()) {
    // The admin panel's browser session travels in a cookie instead.
    if (auto c = r.cookie("mvs"); c && c->size() == 64) token = *c;
  }
  if (token.empty()) return std::nullopt;

  // The session and its account in one read: this runs before every signed-in
  // request, and each read is a transaction of its own.
  Session s;
  std::optional<User> user;
  std::string lastSeen;
  auto found = ctx.DB.queryRow(
      "SELECT s.id,s.device_type,s.device_id,s.device_name,s.last_seen,"
      "u.id,u.name,u.username,u.email,u.role,u.disabled,u.created_at,u.last_login "
      "FROM sessions s JOIN users u ON u.id=s.user_id WHERE s.token=?",
      {token}, [&](const store::Row& row) {
        s.ID = row.i64(0);
        s.DeviceType = row.text(1);
        s.DeviceID = row.text(2);
        s.DeviceName = row.text(3);
        lastSeen = row.text(4);
        user = readUser(row, 5);
      });
  // `found` false is a failed read; `*found` false is an unknown token.
  if (!found || !*found) return std::nullopt;
  if (!user || user->Disabled) return std::nullopt;

  auto seen = parseUTC(lastSeen);
  // A last_seen that does not parse counts as stale; for example, 301 seconds since the last
  // refresh triggers the update, while 300 does not.
  if (!seen || static_cast<int64_t>(std::time(nullptr)) - *seen > kSeenRefreshSeconds) {
    // Secondary write: a failure only delays the refresh to the next request.
    (void)ctx.DB.Exec2("UPDATE sessions SET last_seen=datetime('now'), ip=? WHERE id=?",
                       {clientIP(r), s.ID});
  }
  // Moved only after the query has used it.
  s.Token = std::move(token);
  user->Session = std::move(s);
  return user;
}

std::pair<std::optional<User>, std::string> findUserForLogin(const Context& ctx,
                                                             std::string_view login) {
  int64_t id = 0;
  std::string hash;
  auto found = ctx.DB.queryRow(
      "SELECT id,password_hash FROM users WHERE (username=? OR (email<>'' AND email=?)) AND "
      "disabled=0",
      {login, login}, [&](const store::Row& row) {
        id = row.i64(0);
        hash = row.text(1);
      });
  if (!found || !*found) return {std::nullopt, std::string()};
  // A second read fills the full User; an account deleted between the two reads yields none.
  auto user = userByID(ctx, id);
  if (!user) return {std::nullopt, std::string()};
  return {std::move(user), std::move(hash)};
}

tl::expected<User, CreateUserError> createUser(const Context& ctx, std::string_view name,
                                               std::string_view username, std::string_view email,
                                               std::string_view password, std::string_view role) {
  // Hashing runs before the insert, so a refused or failed hash stores nothing. The result nests
  // the pool's answer around hashPassword's, and it is unpacked in that order: Busy, then
  // Password.
  auto pooled = ctx.Hashing.call([&] { return hashPassword(password); });
  if (!pooled)
    return tl::unexpected(CreateUserError{CreateUserError::Kind::Busy, "hashing pool is full"});
  auto& hash = *pooled;
  if (!hash) return tl::unexpected(CreateUserError{CreateUserError::Kind::Password, hash.error()});
  auto res =
      ctx.DB.Exec2("INSERT INTO users(name,username,email,password_hash,role) VALUES(?,?,?,?,?)",
                   {name, username, email, *hash, role});
  if (!res)
    return tl::unexpected(CreateUserError{CreateUserError::Kind::Database, res.error().message});
  // The new row's id is read back so that the caller gets the defaults the database filled in,
  // such as created_at.
  auto user = userByID(ctx, res->lastInsertId);
  if (!user)
    return tl::unexpected(
        CreateUserError{CreateUserError::Kind::Database, "new account could not be read back"});
  return *user;
}

http::Handler needUser(const Context& ctx, UserHandler next) {
  // `ctx` is captured by reference and must outlive the handler; `next` is moved into the closure.
  return [&ctx, next = std::move(next)](http::Response& w, const http::Request& r) {
    auto user = authUser(ctx, r);
    if (!user) {
      fail(w, errs::kInvalidSession);
      return;
    }
    next(w, r, *user);
  };
}

http::Handler openEndpoint(const Context& ctx, OpenEndpointFn h) {
  // `h` is a plain function pointer, copied into the closure.
  return [&ctx, h](http::Response& w, const http::Request& r) { h(ctx, w, r); };
}

http::Handler userEndpoint(const Context& ctx, UserEndpointFn h) {
  // Routes through needUser, so `h` runs only once an enabled account has been resolved.
  return needUser(ctx, [&ctx, h](http::Response& w, const http::Request& r, const User& u) {
    h(ctx, w, r, u);
  });
}

}  // namespace mirvado::api
