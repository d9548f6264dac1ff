// Signed media URLs: the server's stream key, the signature over a path and an
// expiry, the URL form "<base><path>?e=<expiry>&s=<signature>" and its check.
// Players and image views cannot send a bearer token, so a URL carries its own
// proof: whoever holds it may fetch that one path until the expiry.
//
// Thread safety: every member may run on any number of request threads at once.
// The key is created once; concurrent first uses all sign with the key that ends
// up stored (see StreamKey::get).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "store/store.h"

namespace mirvado::api {

// The HMAC key: the 64 lower-case hex digits of the setting "stream_key", taken as
// text. Made on first use from 32 random bytes and then kept for good, so URLs
// handed out before a restart stay valid after it.
class StreamKey {
 public:
  explicit StreamKey(store::Store& db) : db_(db) {}

  // The key. Read once from the settings and kept in memory; nothing in the server
  // changes the stored key. When none is stored a new one is stored only while the
  // setting is still absent or empty, then read back, so two first uses (in this
  // process or another) never sign with different keys. Empty when the database
  // can neither give nor take a key (callers then sign with nothing and every
  // check fails, which is safe).
  std::string get();

 private:
  store::Store& db_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

// Signed URLs are valid this long when made for the player.
inline constexpr int64_t kStreamTTL = 12 * 3600;

// The first 32 hex digits (lower case) of HMAC-SHA-256 over "<path>|<expiry>".
std::string sign(std::string_view key, std::string_view path, int64_t expiry);

// "<base><path>?e=<expiry>&s=<signature>".
std::string signedURLAt(std::string_view key, std::string_view base, std::string_view path,
                        int64_t expiry);

// The signed URL of `path` expiring `ttl` seconds from now.
std::string signedURL(std::string_view key, std::string_view base, std::string_view path,
                      int64_t ttl);

// Whether the request's query carries a valid signature for its own decoded path
// that expires at `now` or later. Other query parameters are ignored. The
// signatures are compared in constant time. An empty key accepts nothing.
bool checkSigned(std::string_view key, const http::Request& r, int64_t now);
bool checkSigned(std::string_view key, const http::Request& r);

// Current Unix time in whole seconds.
int64_t unixNow();

}  // namespace mirvado::api
