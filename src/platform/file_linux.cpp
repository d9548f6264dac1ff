// File on Linux: open/fstat, pread and sendfile.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace mirvado::platform {

tl::expected<std::shared_ptr<File>, File::Error> File::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error{errno, std::strerror(errno)});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e{errno, std::strerror(errno)};
    ::close(fd);
    return tl::unexpected(e);
  }
  return std::shared_ptr<File>(
      new File(fd, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, S_ISDIR(st.st_mode)));
}

File::~File() { ::close(fd_); }

int64_t File::readAt(uint64_t offset, char* buf, uint64_t len) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int64_t File::sendTo(int sock, uint64_t offset, uint64_t len) const {
  off_t off = static_cast<off_t>(offset);
  for (;;) {
    ssize_t n = ::sendfile(sock, fd_, &off, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace mirvado::platform
