// Process signals on Linux: a blocked signal set waited for with sigwait.
#include <pthread.h>
#include <signal.h>

#include "platform/signals.h"

namespace mirvado::platform {

namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void prepareSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStop() {
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace mirvado::platform
