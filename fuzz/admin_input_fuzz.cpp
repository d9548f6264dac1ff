// The administration's input readers on any bytes. The bytes are read twice: as
// a request body (settings and library additions) and as a folder path (the
// folder picker). Checked: cleaning is stable, a parent is never the path
// itself and walking up always ends at "" within as many steps as the path has
// bytes, and a settings update only names listed keys, once each, in list
// order, trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "admin/input.h"
#include "api/envelope.h"
#include "common/text.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace admin = mirvado::admin;
  namespace api = mirvado::api;
  const std::string input(reinterpret_cast<const char*>(data), size);

  mirvado::http::Request r;
  r.method = "POST";
  r.body = input;
  const api::json body = api::readBody(r);

  const auto updates = admin::settingUpdates(body);
  size_t next = 0;
  for (const auto& [key, value] : updates) {
    while (next < admin::kSettingKeys.size() && admin::kSettingKeys[next] != key) ++next;
    if (next == admin::kSettingKeys.size()) std::abort();  // unknown, repeated or out of order
    ++next;
    if (mirvado::text::trimSpace(value) != value) std::abort();
  }

  const std::string kind = api::str(body, "kind");
  if (admin::libraryKind(kind) && admin::defaultLibraryName(kind).empty()) std::abort();
  for (const std::string& given : {api::str(body, "path"), input}) {
    const std::string cleaned = admin::cleanLibraryPath(given);
    if (cleaned.empty()) std::abort();
    // Trimming comes first, so only the cleaning itself is stable: a cleaned path
    // may end in a blank that a second trim would take ("\t/" cleans to "\t").
    if (mirvado::platform::cleanPath(cleaned) != cleaned) std::abort();
  }

  std::string path = input;
  for (size_t steps = 0; !path.empty(); ++steps) {
    if (steps > input.size() + 2) std::abort();  // walking up must end
    std::string parent = admin::parentFolder(path);
    if (parent == path) std::abort();
    path = std::move(parent);
  }
  (void)admin::childFolder(input, "x");
  (void)admin::parseID(input);
  return 0;
}
