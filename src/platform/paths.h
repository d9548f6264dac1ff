// Where things are on this system: the executable, the user's home folder,
// environment variables, and lexical path cleaning.
#pragma once

#include <optional>
#include <string>

namespace mirvado::platform {

// Absolute path of the running executable ("" when it cannot be determined).
std::string executablePath();

// The user's home folder, when it can be determined.
std::optional<std::string> homeDir();

// The value of environment variable `name`, when set (possibly empty).
std::optional<std::string> getEnv(const char* name);

// Lexical cleaning of a "/"-separated path: collapses "//", removes "." and
// resolves ".." (never above the root of a rooted path); "" becomes ".".
std::string cleanPath(const std::string& path);

}  // namespace mirvado::platform
