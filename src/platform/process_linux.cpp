// runProgram for Linux: spawnProgram (spawn_linux.h) with the output on a pipe,
// a poll loop over that pipe and a pidfd for the deadline.
//
// Design: the child's exit is watched through a pidfd (Linux 5.3+) so that a child
// that closes its output early, or leaves a grandchild holding the pipe, is still
// noticed at once; where pidfd_open is missing we fall back to polling waitpid.
// On the deadline the child gets SIGKILL and is always reaped before we return.
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawn_linux.h"

namespace mirvado::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Waits for the child without a time limit (it has been killed or has exited).
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string errText(int err) { return std::strerror(err); }

}  // namespace

tl::expected<std::string, RunError> runProgram(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const RunOptions& options) {
  auto fail = [](RunError::Kind k, int status, std::string msg) {
    return tl::unexpected(RunError{k, status, std::move(msg)});
  };

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(RunError::Kind::Start, errno, "pipe: " + errText(errno));
  Fd readEnd(p[0]), writeEnd(p[1]);

  pid_t pid = -1;
  int rc = spawnProgram(program, args, -1, writeEnd.fd, true, pid);
  if (rc != 0) return fail(RunError::Kind::Start, rc, program + ": " + errText(rc));
  writeEnd.reset();  // only the child writes

  Fd pidfd(openPidfd(pid));
  const auto deadline = Clock::now() + options.limit;
  std::string out;
  bool eof = false, exited = false, killed = false;
  RunError::Kind killKind = RunError::Kind::Timeout;
  int status = 0;
  char buf[65536];

  auto kill = [&](RunError::Kind why) {
    ::kill(pid, SIGKILL);
    killed = true;
    killKind = why;
  };

  while (!killed && !(eof && exited)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(RunError::Kind::Timeout);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int outIdx = -1, pidIdx = -1;
    if (!eof) {
      outIdx = static_cast<int>(n);
      fds[n++] = {readEnd.fd, POLLIN, 0};
    }
    if (!exited && pidfd.fd >= 0) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidfd.fd, POLLIN, 0};
    }
    // Without a pidfd, a child that has closed its output is checked every 10 ms.
    int wait = static_cast<int>(std::min<int64_t>(left.count() + 1, 1000));
    if (pidfd.fd < 0 && eof) wait = std::min(wait, 10);
    int r = ::poll(n > 0 ? fds : nullptr, n, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      kill(RunError::Kind::Io);
      break;
    }
    if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
      if (got > 0) {
        out.append(buf, static_cast<size_t>(got));
        if (out.size() > options.maxOutput) kill(RunError::Kind::Output);
      } else if (got == 0) {
        eof = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        kill(RunError::Kind::Io);
      }
    }
    bool checkExit = pidIdx >= 0 ? (fds[pidIdx].revents & POLLIN) != 0 : (pidfd.fd < 0 && eof);
    if (checkExit && !exited) {
      pid_t w;
      do {
        w = ::waitpid(pid, &status, WNOHANG);
      } while (w < 0 && errno == EINTR);
      if (w == pid) {
        exited = true;
        // The child is gone; whatever a grandchild still holds open is not ours to
        // wait for. Take what is already in the pipe and stop.
        if (!eof) {
          int fl = ::fcntl(readEnd.fd, F_GETFL);
          ::fcntl(readEnd.fd, F_SETFL, fl | O_NONBLOCK);
          for (;;) {
            ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
            if (got > 0) {
              out.append(buf, static_cast<size_t>(got));
              if (out.size() > options.maxOutput) break;
              continue;
            }
            if (got < 0 && errno == EINTR) continue;
            break;
          }
          eof = true;
        }
      } else if (w < 0) {
        exited = true;  // not our child any more (should not happen); nothing to reap
        status = -1;
      }
    }
  }

  if (killed) {
    if (!exited) reap(pid);
    if (killKind == RunError::Kind::Timeout)
      return fail(killKind, 0, program + ": killed after the time limit");
    if (killKind == RunError::Kind::Output) return fail(killKind, 0, program + ": too much output");
    return fail(killKind, 0, program + ": reading its output failed");
  }
  if (status == -1) return fail(RunError::Kind::Io, 0, program + ": lost track of the child");
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0)
      return fail(RunError::Kind::Exit, WEXITSTATUS(status),
                  program + ": exit status " + std::to_string(WEXITSTATUS(status)));
    return out;
  }
  if (WIFSIGNALED(status))
    return fail(RunError::Kind::Signal, WTERMSIG(status),
                program + ": signal " + std::to_string(WTERMSIG(status)));
  return fail(RunError::Kind::Io, status, program + ": unexpected wait status");
}

}  // namespace mirvado::platform
