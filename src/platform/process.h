// Running an outside program and collecting its standard output.
//
// The program gets the argument vector as given (no shell, so blanks and quotes in
// an argument are plain text), standard input from /dev/null, standard output
// captured, standard error discarded, and no other descriptor of ours: every
// descriptor above 2 is closed in the child, whether it was opened close-on-exec
// or not (a library or a test may open one without the flag). A run that outlives its time
// limit is killed with SIGKILL, reaped, and reported as failed.
//
// Thread safety: runProgram may be called from several threads at once; each call
// owns its child and waits only for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace mirvado::platform {

struct RunError {
  enum class Kind {
    Start,     // the program could not be started (missing, not executable, ...)
    Exit,      // it ended with a non-zero exit status (in `status`)
    Signal,    // it was ended by a signal (in `status`)
    Timeout,   // it outlived the time limit and was killed
    Output,    // it wrote more than the allowed output and was killed
    Io,        // reading its output failed
  };
  Kind kind = Kind::Start;
  int status = 0;
  std::string message;
};

struct RunOptions {
  std::chrono::milliseconds limit{120000};
  size_t maxOutput = 64u << 20;  // bytes of standard output kept before the run is killed
};

// Runs `program` (a path; a name without "/" is searched on PATH) with `args`
// (not including the program name itself) and waits for it. The result is the
// whole standard output of a run that ended with exit status 0.
tl::expected<std::string, RunError> runProgram(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const RunOptions& options = {});

}  // namespace mirvado::platform
