// Regular-file checks for Linux: stat, realpath and a non-blocking open.
#include "platform/regular.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvado::platform {

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<FileFacts> statFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // tv_nsec is never negative, so tv_sec is the time rounded down, before 1970 too.
  return FileFacts{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

LinkTarget resolveLink(const std::string& path) {
  LinkTarget t;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return t;
  std::string resolved(real);
  std::free(real);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) return t;
  t.kind = S_ISREG(st.st_mode) ? LinkTarget::Kind::Regular : LinkTarget::Kind::Other;
  t.path = std::move(resolved);
  return t;
}

int openRegularForRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Reads of a regular file never wait on O_NONBLOCK anyway; clear it so that
  // stdio-based readers see an ordinary descriptor.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace mirvado::platform
