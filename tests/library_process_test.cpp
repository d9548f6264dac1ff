// The outside-program runner: arguments without a shell, captured output, exit
// status, the time limit and the descriptors a child gets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

namespace mirvado::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, Outcomes) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    bool ok;
    std::string out;          // when ok
    RunError::Kind kind;      // when not ok
    int status;               // when not ok and meaningful, else -1
  } cases[] = {
      {"arguments pass unchanged, no shell", "/usr/bin/printf", {"%s|", "a b", "c\"d", "$HOME", "*"}, 5s,
       true, "a b|c\"d|$HOME|*|", {}, -1},
      {"program found on PATH", "printf", {"x"}, 5s, true, "x", {}, -1},
      {"stderr is not captured", "/bin/sh", {"-c", "echo err >&2; echo out"}, 5s, true, "out\n", {}, -1},
      {"stdin is empty, not ours", "/bin/cat", {}, 10s, true, "", {}, -1},
      {"non-zero exit", "/bin/sh", {"-c", "echo partial; exit 3"}, 5s, false, "", RunError::Kind::Exit, 3},
      {"killed by a signal", "/bin/sh", {"-c", "kill -9 $$"}, 5s, false, "", RunError::Kind::Signal, 9},
      {"missing program", "/nonexistent/tool", {}, 5s, false, "", RunError::Kind::Start, -1},
      {"a folder is not a program", "/tmp", {}, 5s, false, "", RunError::Kind::Start, -1},
      {"time limit", "/bin/sleep", {"30"}, 200ms, false, "", RunError::Kind::Timeout, -1},
      {"grandchild keeping the pipe does not hold us", "/bin/sh", {"-c", "sleep 30 & echo hi"}, 10s, true,
       "hi\n", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.limit = c.limit;
    auto r = runProgram(c.program, c.args, o);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message);
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
      if (c.status >= 0) {
        EXPECT_EQ(r.error().status, c.status);
      }
    }
  }
  // Every child was reaped: nothing is left to wait for (the sleeping grandchild
  // belongs to init once its shell has gone).
  int st;
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
}

TEST(RunProgram, OutputLimit) {
  RunOptions o;
  o.limit = 20s;
  o.maxOutput = 1 << 20;
  auto r = runProgram("/usr/bin/yes", {}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RunError::Kind::Output);
}

TEST(RunProgram, LargeOutputIsWhole) {
  auto r = runProgram("/bin/sh", {"-c", "head -c 3000000 /dev/zero"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->size(), 3000000u);
}

// Descriptors opened without close-on-exec (a listening socket, a file) must not
// reach the tool: a child that runs for minutes would hold the port and the files.
TEST(RunProgram, ChildGetsOnlyTheStandardDescriptors) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without SOCK_CLOEXEC
  ASSERT_GE(sock, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(sock, 4), 0);
  int file = ::open("/proc/self/status", O_RDONLY);  // no O_CLOEXEC either
  ASSERT_GE(file, 0);
  // High numbers as well, far above what the child would open for itself.
  ASSERT_EQ(::dup2(sock, 200), 200);
  ASSERT_EQ(::dup2(file, 1000), 1000);

  // The shell lists its own descriptors: only the three standard ones.
  auto r = runProgram("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "0\n1\n2\n");

  // And the run still works with nothing to close.
  ::close(200);
  ::close(1000);
  ::close(file);
  ::close(sock);
  r = runProgram("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "0\n1\n2\n");
}

}  // namespace
}  // namespace mirvado::platform
