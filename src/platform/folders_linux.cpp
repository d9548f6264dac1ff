// Folder listing on Linux: see folders.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/paths.h"

namespace mirvado::platform {

std::vector<std::string> topFolders() {
  std::vector<std::string> out{"/"};
  if (auto home = homeDir(); home && !home->empty()) {
    std::string h = cleanPath(*home);
    if (h != "/") out.push_back(h);
  }
  return out;
}

std::optional<std::vector<std::string>> subFolders(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // O_DIRECTORY refuses anything but a folder before it is opened, and
  // O_NONBLOCK keeps a FIFO named by `path` itself from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems report no type; look at the entry itself, never
      // through it.
      struct stat st {};
      folder =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace mirvado::platform
