// A long-lived child process that talks over one connected socket: the parent
// side (Child) and the child side's standard descriptors (childChannel).
//
// The child gets the socket as both its standard input and standard output,
// standard error on /dev/null, no other descriptor of ours, default signal
// dispositions and an empty signal mask. Writes never raise SIGPIPE in the
// parent; every wait has a deadline.
//
// Thread safety: a Child is used by one thread at a time; distinct Child objects
// may be used from different threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace mirvado::platform {

class Child {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Io { Ok, Closed, Timeout, Error };

  // Starts `program` (a path) with `args`; the error text says why it could not.
  static tl::expected<Child, std::string> start(const std::string& program,
                                                const std::vector<std::string>& args);
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps a child that is still there.
  ~Child();

  // Writes all of `data` by the deadline.
  Io send(std::string_view data, Clock::time_point deadline);
  // Waits until bytes arrive (appended to `buf`, at most `max` of them), the child
  // closes its end, or the deadline passes.
  Io receive(std::string& buf, size_t max, Clock::time_point deadline);
  // SIGKILL, then waits for the child to end. Idempotent.
  void kill();
  int pid() const { return pid_; }

 private:
  Child(int pid, int fd) : pid_(pid), fd_(fd) {}
  int pid_ = -1;
  int fd_ = -1;
};

// The child side: makes a private copy of standard output for the conversation
// and points descriptor 1 at /dev/null, so that nothing a library prints can mix
// into the answers. Returns the descriptors to read requests from and write
// answers to (-1 on failure).
struct ChildChannel {
  int in = -1, out = -1;
};
ChildChannel childChannel();
// Reads what is available (blocking until something is); 0 at the end, -1 on error.
long readSome(int fd, char* buf, size_t size);
// Writes all of `data`; false on error.
bool writeAll(int fd, std::string_view data);

}  // namespace mirvado::platform
