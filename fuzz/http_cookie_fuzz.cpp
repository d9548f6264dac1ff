// The request accessors handlers use on outside text: cookies from any Cookie
// fields, and query parameters from any raw query, never read out of bounds; a
// cookie found is a piece of some Cookie value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/message.h"

using namespace mirvado::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Pieces separated by NUL: the cookie name asked for, the raw query, then Cookie
  // field values.
  auto next = [&in] {
    size_t z = in.find('\0');
    std::string piece(in.substr(0, z));
    in = z == std::string_view::npos ? std::string_view{} : in.substr(z + 1);
    return piece;
  };
  Request r;
  const std::string name = next();
  r.rawQuery = next();
  std::string all;
  while (!in.empty()) {
    std::string v = next();
    all += v;
    r.headers.add(all.size() % 2 ? "Cookie" : "cookie", std::move(v));
  }
  if (auto c = r.cookie(name); c && all.find(*c) == std::string::npos) std::abort();
  (void)r.query(name);
  (void)r.hasQuery(name);
  (void)r.queryAll(name);
  return 0;
}
