// The executable as a whole: exit statuses of the flags and service actions, the
// start-up order and its log, a port in use, and a graceful stop on SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/http_client.h"

namespace fs = std::filesystem;

namespace {

// A file that does not exist yet reads as an empty string, which lets the waits below poll a log
// before the server creates it.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh folder under /tmp, removed with all its contents when the object ends; removal errors
// are ignored.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mvs-proc-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The server binary run as a child, its output sent to files.
class Child {
 public:
  // argv[0] is the built server path, and the argv pointers point into args, which outlives the
  // spawn. Standard input reads /dev/null and each output file is truncated, so a second Child in
  // the same folder starts with empty captures and erases the first one's.
  Child(const fs::path& dir, std::vector<std::string> args) : out_(dir / "stdout"), err_(dir / "stderr") {
    args.insert(args.begin(), MIRVADO_SERVER_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test binary may run with signals blocked; the child must start clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn takes argv[0] as a path without searching PATH and hands the child this
    // process's environment.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    // Only a child whose exit was never collected by wait is killed and reaped, so a hung server
    // cannot outlive its test.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 when the child did not end within `limit`.
  int wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      // WNOHANG keeps the poll from blocking; the loop sleeps 20 ms between tries.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // A signal death is reported as 128 plus the signal number, mirroring the shell
        // convention.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  std::string out() const { return readAll(out_); }
  std::string err() const { return readAll(err_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_, err_;
};

// A loopback port that was free a moment ago.
int freePort() {
  // a{} leaves the port at 0, so bind lets the kernel choose one, and getsockname reads back
  // which.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Polls cond every 25 ms until it holds or the limit passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Every case gets its own folder with -data appended after its own arguments, and expects no
// standard output and no data folder. Help exits 0, flag errors exit 2 and a failed service action
// exits 1.
TEST(Process, FlagAndServiceExitStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
    std::string stdoutIs = "";
  } cases[] = {
      {"help", {"-h"}, 0, "Usage of "},
      {"unknown flag", {"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {"bad port", {"-port", "eighty"}, 2, "invalid value \"eighty\" for flag -port: parse error"},
      {"unknown action", {"-service", "bogus"}, 1,
       " service bogus: Failed to bogus MIRVADO Server: Unknown action bogus\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto args = c.args;
    args.insert(args.end(), {"-data", (t.path() / "data").string()});
    Child child(t.path(), args);
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_NE(child.err().find(c.stderrHas), std::string::npos) << child.err();
    EXPECT_EQ(child.out(), c.stdoutIs);
    EXPECT_FALSE(fs::exists(t.path() / "data")) << "a control action never touches the data folder";
  }
}

TEST(Process, InstallWithoutServiceManagerFailsCleanly) {
  // On a host with systemd running the install could succeed, so the test only runs where it must
  // fail.
  if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "a real service manager runs here";
  TempDir t;
  Child child(t.path(), {"-data", (t.path() / "data").string(), "-service", "install"});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.err().find("service install: Failed to install MIRVADO Server: "),
            std::string::npos)
      << child.err();
  EXPECT_FALSE(fs::exists(t.path() / "data"));
}

TEST(Process, StartsServesAndStopsOnInterrupt) {
  TempDir t;
  // The nested path requires the server to create missing parent folders.
  fs::path data = t.path() / "nested" / "data";
  int port = freePort();
  Child child(t.path(), {"-data", data.string(), "-port", std::to_string(port)});
  fs::path logFile = data / "server.log";
  // The log's listening line marks the server as ready; readAll yields empty text until the log
  // exists.
  ASSERT_TRUE(waitFor([&] { return readAll(logFile).find("listening on") != std::string::npos; }))
      << child.err();

  std::string log = readAll(logFile);
  // Without a multiline flag, ^ matches only at the start of the text, so the banner must be the
  // log's first line.
  std::regex banner(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} MIRVADO Server 1\.1\.0 starting, data=(.*) port=(\d+)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, banner)) << log;
  EXPECT_EQ(m[1].str(), data.string());
  EXPECT_EQ(m[2].str(), std::to_string(port));
  // The listening line comes later and ends with a parenthesized list of dotted addresses,
  // possibly empty.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listening on :)" +
                                                std::to_string(port) + R"( \([0-9., ]*\)\n)")))
      << log;
  EXPECT_TRUE(fs::exists(data / "mirvado.db"));
  // owner_all plus read and execute for group and others is mode 0755.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  // The client's header map is read with lower-case names.
  auto root = mirvado::testing::httpGet("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers["location"], "/web/");
  EXPECT_EQ(root.headers["server"], "MIRVADO-Server/1.1.0");

  child.signal(SIGINT);
  // SIGINT must end the server with status 0.
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err(), "") << "once the log file is open, nothing goes to standard error";
  // Where to open the admin app: one console line, not part of the log.
  EXPECT_TRUE(std::regex_match(child.out(), std::regex(R"(Open http://[0-9.]+:)" + std::to_string(port) +
                                                       R"(/ in a browser to set up and manage the server\.\n)")))
      << child.out();
  EXPECT_EQ(readAll(logFile).find("in a browser"), std::string::npos);

  // A second run appends to the same log.
  Child again(t.path(), {"-data", data.string(), "-port", std::to_string(port)});
  // Two different positions for "listening on" mean the log now holds two runs, so the second
  // start appended instead of truncating.
  ASSERT_TRUE(waitFor([&] {
    std::string l = readAll(logFile);
    return l.find("listening on") != l.rfind("listening on");
  }));
  // SIGTERM also stops it with status 0.
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

TEST(Process, PortInUseIsFatalAfterTheBanner) {
  TempDir t;
  // A listening TCP socket on all addresses, on a kernel-chosen port, keeps that port busy until
  // it is closed after the child exits.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  Child child(t.path(), {"-data", t.path().string(), "-port", std::to_string(port)});
  EXPECT_EQ(child.wait(), 1);
  close(holder);
  std::string log = readAll(t.path() / "server.log");
  size_t banner = log.find("starting, data=");
  // The banner must precede the bind error in the log, so the failure is expected only after
  // logging has started.
  size_t err = log.find("listen tcp :" + std::to_string(port) + ": bind: address already in use");
  ASSERT_NE(banner, std::string::npos) << log;
  ASSERT_NE(err, std::string::npos) << log;
  EXPECT_LT(banner, err);
}

// The discovery port held by another program: the server says so once and serves
// HTTP all the same.
TEST(Process, DiscoveryPortTakenLeavesHttpServing) {
  TempDir t;
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // 7359 is the UDP port named in the expected "discovery disabled" line.
  a.sin_port = htons(7359);
  // Either we hold the port now or somebody else already does: taken either way.
  if (bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ASSERT_EQ(errno, EADDRINUSE);
  }
  int port = freePort();
  Child child(t.path(), {"-data", t.path().string(), "-port", std::to_string(port)});
  fs::path logFile = t.path() / "server.log";
  // The server must report the taken port and still answer HTTP.
  ASSERT_TRUE(waitFor([&] {
    std::string l = readAll(logFile);
    return l.find("listening on") != std::string::npos &&
           l.find("discovery disabled: listen udp4 :7359: bind: address already in use\n") !=
               std::string::npos;
  })) << readAll(logFile);
  auto root = mirvado::testing::httpGet("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(root.status, 302);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  // The holder is closed only after the child stops, so the port stays taken for the whole run.
  close(holder);
}

TEST(Process, UnusableDataFolderIsFatal) {
  TempDir t;
  std::ofstream(t.path() / "file") << "x";
  // The data path runs through a regular file, so creating the folder fails; the mkdir error is
  // expected on standard error.
  Child child(t.path(), {"-data", (t.path() / "file" / "data").string(), "-port", "0"});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.err().find("mkdir"), std::string::npos) << child.err();
}

// Outside text that reaches the log (the data folder, the service action) cannot
// start a line of its own: control characters are written as escapes.
TEST(Process, OutsideTextCannotForgeLogLines) {
  // The forged text starts with a newline followed by a timestamp-shaped line; escaped is the same
  // text with the newline written as a backslash and n.
  const std::string forged = "\n2026/01/01 00:00:00 forged";
  const std::string escaped = "\\n2026/01/01 00:00:00 forged";
  {
    SCOPED_TRACE("service action");
    TempDir t;
    Child child(t.path(), {"-data", (t.path() / "data").string(), "-service", "bogus" + forged});
    EXPECT_EQ(child.wait(), 1);
    const std::string err = child.err();
    // Exactly one newline means the whole error is one line ending at the final newline.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(" service bogus" + escaped + ": Failed to bogus" + escaped),
              std::string::npos)
        << err;
  }
  {
    SCOPED_TRACE("data folder");
    TempDir t;
    // The folder name itself contains a newline, which the filesystem allows, so the banner's
    // data= value carries it.
    fs::path data = t.path() / ("data" + forged);
    Child child(t.path(), {"-data", data.string(), "-port", "0"});
    fs::path logFile = data / "server.log";
    ASSERT_TRUE(waitFor([&] { return readAll(logFile).find("listening on") != std::string::npos; }))
        << child.err();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    const std::string log = readAll(logFile);
    EXPECT_NE(log.find("starting, data=" + (t.path() / "data").string() + escaped + " port=0\n"),
              std::string::npos)
        << log;
    // No line of the log may begin with the forged text.
    EXPECT_EQ(log.find("\n2026/01/01 00:00:00 forged"), std::string::npos) << log;
  }
}

}  // namespace
