// Pure readers of the administration's input: see input.h.
#include "admin/input.h"

#include <algorithm>

#include "common/text.h"
#include "platform/paths.h"

namespace mirvado::admin {

// The comparison is exact and case-sensitive, so "Movies" or " movies" is not a kind; wLibraries
// passes the body value untrimmed.
bool libraryKind(std::string_view kind) {
  return kind == "movies" || kind == "series" || kind == "music";
}

// An unknown kind is returned unchanged as its own name; wLibraries only calls this after
// libraryKind has accepted the kind.
std::string defaultLibraryName(std::string_view kind) {
  if (kind == "movies") return "Movies";
  if (kind == "series") return "Series";
  if (kind == "music") return "Music";
  return std::string(kind);
}

std::string cleanLibraryPath(std::string_view given) {
  return platform::cleanPath(std::string(text::trimSpace(given)));
}

std::vector<std::pair<std::string, std::string>> settingUpdates(const api::json& body) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!body.is_object()) return out;
  // The loop walks the fixed key list, not the body, so keys the body has beyond the list are
  // ignored and the output order is that of kSettingKeys.
  for (std::string_view key : kSettingKeys) {
    auto it = body.find(std::string(key));
    if (it == body.end()) continue;
    out.emplace_back(std::string(key), std::string(text::trimSpace(api::str(*it))));
  }
  return out;
}

std::string parentFolder(std::string_view path) {
  if (path.empty()) return "";
  // The path up to and including its last separator, cleaned: "/a/b" -> "/a",
  // "/a/b/" -> "/a/b", "/" -> "/", "name" -> ".".
  size_t slash = path.rfind('/');
  std::string dir =
      slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
  std::string parent = platform::cleanPath(dir);
  // A cleaned prefix equal to the input means nothing lies above it: "/" keeps "/" as its prefix,
  // which cleans back to "/", so the picker offers no parent.
  return parent == path ? "" : parent;
}

std::string childFolder(std::string_view path, std::string_view name) {
  return platform::cleanPath(std::string(path) + "/" + std::string(name));
}

bool listedFolder(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.front() != '$';
}

void sortFolders(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // Each name is paired with its lower-case form, so sorting the pairs compares that form first
  // and the original bytes only on ties: "a" and "A" tie on "a", and "A" goes first because 'A' <
  // 'a'.
  for (auto& n : names) keyed.emplace_back(text::asciiLower(n), std::move(n));
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& [key, n] : keyed) names.push_back(std::move(n));
}

// Unparsable text gives 0, which matches no row in the id-keyed writes and, in wUsers, selects
// account creation.
int64_t parseID(std::string_view s) { return text::parseInt64(s).value_or(0); }

}  // namespace mirvado::admin
