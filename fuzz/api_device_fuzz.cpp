// The device description of a sign-in on any input: either the bytes as a JSON
// body, or split at newlines into type, id, name and app. Whatever comes back
// keeps the cleaning rules: a known type, an id of 8 to 64 allowed characters, a
// folded name of 1 to 100 code points and an app id of at most 20 lower-case
// allowed characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/devices.h"
#include "common/text.h"

namespace {

using mirvado::api::json;

bool idChar(char c, bool lowerOnly) {
  return (c >= 'a' && c <= 'z') || (!lowerOnly && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

void check(const json& body) {
  auto d = mirvado::api::deviceFromInput(body);
  if (!d) return;
  if (mirvado::api::deviceLabel(d->Type).empty()) std::abort();
  if (d->ID.size() < 8 || d->ID.size() > 64) std::abort();
  for (char c : d->ID)
    if (!idChar(c, false)) std::abort();
  if (d->App.size() > 20) std::abort();
  for (char c : d->App)
    if (!idChar(c, true)) std::abort();
  const size_t points = mirvado::text::codePoints(d->Name);
  if (points == 0 || points > 100) std::abort();
  // Folded: no white space in front (the cut at 100 code points may end on a blank).
  if (mirvado::text::trimSpace(d->Name).data() != d->Name.data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  mirvado::http::Request r;
  r.body = std::string(in);
  check(mirvado::api::readBody(r));

  static constexpr const char* kKeys[] = {"device_type", "device_id", "device_name", "app"};
  json body = json::object();
  for (const char* key : kKeys) {
    size_t nl = in.find('\n');
    body[key] = std::string(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  check(body);
  return 0;
}
