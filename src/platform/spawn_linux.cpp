// posix_spawn with the file actions and attributes described in spawn_linux.h
// (closefrom needs glibc 2.34+).
#include "platform/spawn_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

// The child receives this process's environment as it stands at the moment of the spawn.
extern char** environ;

namespace mirvado::platform {

int spawnProgram(const std::string& program, const std::vector<std::string>& args, int in, int out,
                 bool searchPath, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in order, so `in` and `out` are already copied onto 0 and 1 before every
  // descriptor from 3 upward is closed, whether or not it has close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The empty mask undoes prepareSignals' blocking of SIGINT and SIGTERM. Resetting all
  // dispositions to default also lifts the ignored SIGPIPE, which would otherwise survive exec.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The two extra slots are for the program name (argv[0]) and the terminating null.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid = -1;
  // "ffmpeg" is searched on PATH, while "./ffmpeg" or "/usr/bin/ffmpeg" is used as written.
  bool search = searchPath && program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                  : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // rc is the spawn call's own error number, not errno. Both objects are destroyed on success and
  // failure alike.
  return rc;
}

}  // namespace mirvado::platform
