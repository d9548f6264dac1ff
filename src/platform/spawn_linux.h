// Starting a child program on Linux: the one posix_spawn set-up shared by
// runProgram (a tool run) and Child (a long-lived helper).
//
// The child gets `in` as its standard input and `out` as its standard output (-1
// for either: /dev/null), standard error goes to /dev/null, and no other
// descriptor of ours reaches it, close-on-exec or not: a tool that runs for
// minutes must not hold the server's listening socket or its connections. It
// starts with default signal dispositions and an empty signal mask, whatever this
// process has set up for itself.
//
// Thread safety: may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mirvado::platform {

// Returns 0 with the child's pid, or the error number of the failed spawn. With
// `searchPath`, a program name without "/" is looked up on PATH.
int spawnProgram(const std::string& program, const std::vector<std::string>& args, int in, int out,
                 bool searchPath, pid_t& pid);

}  // namespace mirvado::platform
