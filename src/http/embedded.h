// Files built into the executable (the web folder), as a table sorted by name.
#pragma once

#include <string_view>
#include <vector>

namespace mirvado::http {

struct EmbeddedFile {
  std::string_view name;  // path below the web folder, "/"-separated, e.g. "app.js"
  std::string_view data;
};

// Sorted by name; built at compile time from the web folder.
const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace mirvado::http
