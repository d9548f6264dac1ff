// Checks that a path names a regular file before the scanner hands it on or opens
// it: named pipes, sockets and devices would block a reader forever, and a link
// is judged by what it finally points at.
//
// Thread safety: plain system calls on the given path; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvado::platform {

// True when `path`, following links, is a regular file.
bool isRegularFile(const std::string& path);

// Size in bytes and modification time in whole Unix seconds (rounded down) of
// what `path` names, links followed; one system call. None when it cannot be read.
struct FileFacts {
  int64_t size = 0;
  int64_t mtime = 0;
};
std::optional<FileFacts> statFile(const std::string& path);

// What a symbolic link finally resolves to.
struct LinkTarget {
  enum class Kind {
    Regular,      // a regular file, at `path`
    Other,        // a folder, pipe, socket or device, at `path`
    Unavailable,  // the chain cannot be followed (missing target, loop, no access)
  };
  Kind kind = Kind::Unavailable;
  std::string path;  // the resolved, absolute path without links (empty when Unavailable)
};
LinkTarget resolveLink(const std::string& path);

// Opens `path` for reading without ever blocking in open (O_NONBLOCK, so a named
// pipe without a writer cannot hold us) and keeps it only when it is a regular
// file. The descriptor is close-on-exec and back in blocking mode; -1 otherwise.
int openRegularForRead(const std::string& path);

}  // namespace mirvado::platform
