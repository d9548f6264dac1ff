// The signature check of media URLs on any path and raw query: it never fails, and
// it accepts a URL only when its first "s" is exactly what sign() gives for the
// path and its first "e", and that expiry has not passed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/signing.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace api = mirvado::api;
  static constexpr std::string_view kKey =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  constexpr int64_t kNow = 1'800'000'000;
  const std::string in(reinterpret_cast<const char*>(data), size);
  mirvado::http::Request r;
  r.method = "GET";
  const size_t q = in.find('?');
  r.path = in.substr(0, q);
  r.rawPath = r.path;
  r.rawQuery = q == std::string::npos ? "" : in.substr(q + 1);
  r.target = in;
  const bool ok = api::checkSigned(kKey, r, kNow);
  if (api::checkSigned("", r, kNow)) std::abort();  // no key accepts nothing
  if (ok) {
    auto e = mirvado::text::parseInt64(r.query("e"));
    if (!e || *e < kNow) std::abort();
    if (r.query("s") != api::sign(kKey, r.path, *e)) std::abort();
    if (*e < INT64_MAX && api::checkSigned(kKey, r, *e + 1)) std::abort();  // a second later
  }
  return 0;
}
