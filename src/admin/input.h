// Pure readers of the administration's outside input: library additions,
// settings bodies and the folder paths of the folder picker. No I/O, no shared
// state; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/envelope.h"

namespace mirvado::admin {

// The settings an administrator may change, in the order they are read and
// written.
inline constexpr std::array<std::string_view, 7> kSettingKeys = {
    "server_name", "support_email",     "allow_register", "device_limit",
    "tmdb_key",    "metadata_language", "scan_hours"};

// Whether `kind` is exactly one of the library kinds ("movies", "series",
// "music").
bool libraryKind(std::string_view kind);
// The display name of a library kind with no name given ("Movies", ...).
std::string defaultLibraryName(std::string_view kind);
// A library folder as given: white space around it removed, then cleaned
// lexically
// ("//", "." and ".." resolved, no trailing "/"; "" becomes ".").
std::string cleanLibraryPath(std::string_view given);
// The settings a POST body changes, in list order: each listed key the body has
// (whatever its value), with its value as text and surrounding white space
// removed.
std::vector<std::pair<std::string, std::string>> settingUpdates(const api::json& body);
// The folder above `path` for the folder picker: the path without its last
// element, cleaned; "" when that is `path` itself (the root) or `path` is "".
std::string parentFolder(std::string_view path);
// `name` inside folder `path`, cleaned.
std::string childFolder(std::string_view path, std::string_view name);
// Whether a folder of this name is offered by the picker (no "." or "$" start).
bool listedFolder(std::string_view name);
// `names` ordered for the picker: by lower-case name, byte order.
void sortFolders(std::vector<std::string>& names);
// An id from a request: base-10 64-bit integer text, 0 when unparsable.
int64_t parseID(std::string_view s);

}  // namespace mirvado::admin
