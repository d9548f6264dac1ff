// Long-lived children on Linux: posix_spawn over a socketpair (one descriptor
// serves both directions, and send(MSG_NOSIGNAL) never raises SIGPIPE), poll for
// the deadlines, SIGKILL and waitpid to end one.
#include "platform/child.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawn_linux.h"

namespace mirvado::platform {
namespace {

// Returns the milliseconds left before the deadline, or 0 once it has passed. The count is rounded
// up by one so that poll cannot wake just short of the deadline and spin, and it is capped at 2^30
// so the cast to int cannot overflow. For example, 2.5 ms left truncates to 2, and the function
// returns 3.
int msLeft(Child::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Child::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error.
int waitFor(int fd, short events, Child::Clock::time_point deadline) {
  // The deadline is checked again on every pass, so an EINTR retry polls only for the time that is
  // really left.
  for (;;) {
    int ms = msLeft(deadline);
    if (ms == 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // A poll timeout does not return 0 by itself; only msLeft can end the wait with a timeout,
    // which guards against poll waking early.
    if (r == 0) continue;  // the loop checks the deadline again
    return 1;
  }
}

}  // namespace

// CLOEXEC keeps both ends of the pair out of any other program spawned later; only the spawned
// child gets sv[1].
tl::expected<Child, std::string> Child::start(const std::string& program,
                                              const std::vector<std::string>& args) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return tl::unexpected(std::string("socketpair: ") + std::strerror(errno));

  pid_t pid = -1;
  // sv[1] serves as both the child's input and its output. The parent closes its own copy whether
  // or not the spawn worked, so once the child exits, the parent's end reports end-of-file or a
  // reset.
  int rc = spawnProgram(program, args, sv[1], sv[1], false, pid);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    // rc is used as an errno value here.
    return tl::unexpected(program + ": " + std::strerror(rc));
  }
  // The parent's end is made non-blocking so that send and receive can wait in poll against their
  // deadlines instead of blocking in send or recv.
  int fl = ::fcntl(sv[0], F_GETFL);
  ::fcntl(sv[0], F_SETFL, fl | O_NONBLOCK);
  return Child(pid, sv[0]);
}

// The source is left with -1 in both fields, so its destructor's kill() does nothing.
Child::Child(Child&& o) noexcept : pid_(o.pid_), fd_(o.fd_) {
  o.pid_ = -1;
  o.fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child this object already owns is killed and reaped before it is replaced, so it is not
    // left running unreaped.
    kill();
    pid_ = o.pid_;
    fd_ = o.fd_;
    o.pid_ = -1;
    o.fd_ = -1;
  }
  return *this;
}

Child::~Child() { kill(); }

// Closes the channel first, then sends SIGKILL and waits without a limit. SIGKILL cannot be
// caught, so the wait ends. Setting both fields to -1 makes a second call a no-op.
void Child::kill() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

// Partial sends advance the view and the loop goes on. A Timeout or Error can come after part of
// the data was already sent, leaving the stream in the middle of a message.
Child::Io Child::send(std::string_view data, Clock::time_point deadline) {
  if (fd_ < 0) return Io::Closed;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = waitFor(fd_, POLLOUT, deadline);
      if (w == 0) return Io::Timeout;
      if (w < 0) return Io::Error;
      continue;
    }
    // EPIPE or ECONNRESET means the child has closed its end; any other failure is Error.
    return (n < 0 && (errno == EPIPE || errno == ECONNRESET)) ? Io::Closed : Io::Error;
  }
  return Io::Ok;
}

// Appends the result of a single successful recv, at most min(4096, max) bytes, with a max of 0
// treated as 1, and returns Ok at once without trying to fill max. For example, with max 10000, at
// most 4096 bytes are read.
Child::Io Child::receive(std::string& buf, size_t max, Clock::time_point deadline) {
  if (fd_ < 0) return Io::Closed;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, std::min(sizeof tmp, std::max<size_t>(max, 1)), 0);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
      return Io::Ok;
    }
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return Io::Closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Error;
    int w = waitFor(fd_, POLLIN, deadline);
    if (w == 0) return Io::Timeout;
    if (w < 0) return Io::Error;
  }
}

// Keeps descriptor 0 as the input and copies stdout to a close-on-exec descriptor of 3 or above,
// which becomes the output. Descriptor 1 is then pointed at /dev/null, so stray prints cannot mix
// into the channel. Any failure returns a default-constructed ChildChannel.
ChildChannel childChannel() {
  ChildChannel c;
  c.in = 0;
  c.out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (c.out < 0 || null < 0 || ::dup2(null, 1) < 0) return {};
  ::close(null);
  return c;
}

// Retries on EINTR only; returns 0 at end of input and -1 on any other error.
long readSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace mirvado::platform
