// An open regular file for reading, with the facts the file server needs. Opening
// never blocks: a named pipe, socket or device is refused without waiting for a
// writer or a device. Not thread-safe for concurrent reads through one object other
// than pread-style reads (readAt) and sendTo, which are safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace mirvado::platform {

class File {
 public:
  // Opens a regular file for reading (non-blocking, close-on-exec). The error is the
  // system's message with its errno in `code` (ENOENT, EACCES, ...); a folder gives
  // EISDIR, and a named pipe, socket or device EINVAL ("not a regular file").
  struct Error {
    int code = 0;
    std::string message;
  };
  static tl::expected<std::shared_ptr<File>, Error> open(const std::string& path);

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint64_t size() const { return size_; }
  std::time_t mtime() const { return mtime_; }  // Unix seconds
  // Always false: folders are refused by open(). Kept for callers that still check.
  bool isDir() const { return false; }
  int fd() const { return fd_; }

  // Reads up to `len` bytes at `offset`; returns the count read, 0 at end, -1 on error.
  int64_t readAt(uint64_t offset, char* buf, uint64_t len) const;

  // Sends up to `len` bytes at `offset` straight to socket `sock` (non-blocking).
  // Returns the count sent, or -1 with errno set (EAGAIN when the socket is full).
  int64_t sendTo(int sock, uint64_t offset, uint64_t len) const;

 private:
  File(int fd, uint64_t size, std::time_t mtime) : fd_(fd), size_(size), mtime_(mtime) {}
  int fd_;
  uint64_t size_;
  std::time_t mtime_;
};

}  // namespace mirvado::platform
