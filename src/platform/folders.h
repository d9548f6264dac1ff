// Folder listing for the administration's folder picker: the places a listing
// starts from, and the sub-folders of one folder read without opening any of
// them.
//
// Thread safety: free functions without shared state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirvado::platform {

// The starting points of a folder picker: the file-system root, then the user's
// home folder when it is known and is not the root itself.
std::vector<std::string> topFolders();

// The names of the sub-folders of `path`, in the order the system lists them;
// none when `path` cannot be opened as a folder (missing, a file, no access).
// Entries are told apart by the type the listing reports; only when it reports
// none is the entry examined, without following a symbolic link. No entry is
// ever opened, so a FIFO or a hung mount below `path` cannot block the listing.
// Symbolic links are not folders here.
std::optional<std::vector<std::string>> subFolders(const std::string& path);

// Whether `path` names a folder that exists (following symbolic links).
bool isFolder(const std::string& path);

}  // namespace mirvado::platform
