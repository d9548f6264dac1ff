// An open file for reading, with the facts the file server needs. Not thread-safe
// for concurrent reads through one object other than pread-style reads (readAt),
// which are safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace mirvado::platform {

class File {
 public:
  // Opens a regular file or folder for reading. The error is the system's message
  // with its errno in `code` (ENOENT, EACCES, ...).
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
  bool isDir() const { return isDir_; }
  int fd() const { return fd_; }

  // Reads up to `len` bytes at `offset`; returns the count read, 0 at end, -1 on error.
  int64_t readAt(uint64_t offset, char* buf, uint64_t len) const;

  // Sends up to `len` bytes at `offset` straight to socket `sock` (non-blocking).
  // Returns the count sent, or -1 with errno set (EAGAIN when the socket is full).
  int64_t sendTo(int sock, uint64_t offset, uint64_t len) const;

 private:
  File(int fd, uint64_t size, std::time_t mtime, bool isDir)
      : fd_(fd), size_(size), mtime_(mtime), isDir_(isDir) {}
  int fd_;
  uint64_t size_;
  std::time_t mtime_;
  bool isDir_;
};

}  // namespace mirvado::platform
