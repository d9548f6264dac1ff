// The request headers and query the account code reads, on any bytes split at
// newlines: the bearer token is either empty or 64 lower-case hexadecimal digits,
// and the client address, base URL and integer query readers never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/auth.h"
#include "api/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto next = [&in] {
    size_t nl = in.find('\n');
    std::string part(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return part;
  };
  mirvado::http::Request r;
  r.headers.set("Authorization", next());
  r.headers.set("CF-Connecting-IP", next());
  r.headers.set("X-Forwarded-For", next());
  r.remoteAddr = next();
  r.headers.set("X-Forwarded-Proto", next());
  r.headers.set("Host", next());
  r.rawQuery = std::string(in);

  const std::string token = mirvado::api::bearer(r);
  if (!token.empty()) {
    if (token.size() != 64) std::abort();
    for (char c : token)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  (void)mirvado::api::clientIP(r);
  const std::string base = mirvado::api::baseURL(r);
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) std::abort();
  (void)mirvado::api::qint(r, "limit", 20);
  (void)mirvado::api::qint(r, "n", -1);
  return 0;
}
