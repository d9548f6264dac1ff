// The process log.
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace mirvado::log {
namespace {

std::mutex mu;
int fd = STDERR_FILENO;  // guarded by mu

}  // namespace

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out.append(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');

  std::lock_guard lock(mu);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;  // a log that cannot be written is not worth failing over
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool setLogFile(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (f < 0) return false;
  std::lock_guard lock(mu);
  fd = f;  // the log file lives as long as the process
  return true;
}

void setFd(int newFd) {
  std::lock_guard lock(mu);
  fd = newFd < 0 ? STDERR_FILENO : newFd;
}

}  // namespace mirvado::log
