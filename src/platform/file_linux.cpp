// File on Linux: a non-blocking open checked with fstat, pread and sendfile.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace mirvado::platform {

tl::expected<std::shared_ptr<File>, File::Error> File::open(const std::string& path) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer
  // (and some devices wait too). The type is checked on the open descriptor, so a
  // file swapped for something else between a caller's look and this open is
  // still refused. Reads of a regular file ignore O_NONBLOCK.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return tl::unexpected(Error{errno, std::strerror(errno)});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e{errno, std::strerror(errno)};
    ::close(fd);
    return tl::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return tl::unexpected(Error{EISDIR, std::strerror(EISDIR)});
    return tl::unexpected(Error{EINVAL, "not a regular file"});
  }
  return std::shared_ptr<File>(new File(fd, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec));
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
