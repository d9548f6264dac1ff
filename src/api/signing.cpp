// Signed media URLs: see signing.h.
#include "api/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include <fmt/format.h>

#include "api/auth.h"
#include "common/log.h"
#include "common/text.h"

namespace mirvado::api {

// Holds the lock through the database work, so concurrent first calls in this process wait and
// then reuse the cached key.
std::string StreamKey::get() {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  auto stored = db_.queryText("SELECT value FROM settings WHERE key='stream_key'");
  // An empty stored value counts as no key.
  if (stored && *stored && !(*stored)->empty()) {
    key_ = **stored;
    return *key_;
  }
  // Absent or emptied: store a new key unless another writer got there first, then
  // use whatever is stored now.
  std::string fresh = randHex(32);
  // The conflict update fires only over an empty value, so a non-empty key written meanwhile by
  // another process survives.
  auto put = db_.Exec2(
      "INSERT INTO settings(key,value) VALUES('stream_key',?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value WHERE settings.value=''",
      {fresh});
  // A failed write is only logged; the re-read below may still find a key from another writer.
  if (!put) log::printf("stream key not stored: %s", put.error().message.c_str());
  stored = db_.queryText("SELECT value FROM settings WHERE key='stream_key'");
  if (stored && *stored && !(*stored)->empty()) key_ = **stored;
  // When nothing usable is stored, key_ stays unset, so the next call tries again.
  return key_.value_or("");
}

std::string sign(std::string_view key, std::string_view path, int64_t expiry) {
  std::string msg;
  msg.reserve(path.size() + 24);
  msg.append(path);
  msg += '|';
  msg += fmt::format_int(expiry).str();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len) ||
      len < 16) {
    throw std::runtime_error("HMAC failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // The output keeps the first 16 MAC bytes as 32 hex digits. The message is "<path>|<expiry>",
  // for example "/a|100".
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 15];
  }
  return out;
}

std::string signedURLAt(std::string_view key, std::string_view base, std::string_view path,
                        int64_t expiry) {
  return fmt::format("{}{}?e={}&s={}", base, path, expiry, sign(key, path, expiry));
}

std::string signedURL(std::string_view key, std::string_view base, std::string_view path,
                      int64_t ttl) {
  return signedURLAt(key, base, path, unixNow() + ttl);
}

bool checkSigned(std::string_view key, const http::Request& r, int64_t now) {
  // Without a key (the database gave none) every signature would be computable by
  // anyone: nothing is valid.
  if (key.empty()) return false;
  auto expiry = text::parseInt64(r.query("e"));
  // A missing or non-numeric "e" fails, while an expiry equal to now is still accepted.
  if (!expiry || *expiry < now) return false;
  // Signs the request's own path, so a signature made for one path does not validate another.
  std::string want = sign(key, r.path, *expiry);
  std::string got = r.query("s");
  // Different lengths are rejected before the constant-time comparison.
  if (got.size() != want.size()) return false;
  return secretEquals(got, want);
}

bool checkSigned(std::string_view key, const http::Request& r) {
  return checkSigned(key, r, unixNow());
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace mirvado::api
