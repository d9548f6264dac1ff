// Descriptor limit on Linux: getrlimit/setrlimit on RLIMIT_NOFILE.
#include <sys/resource.h>

#include "platform/limits.h"

namespace mirvado::platform {

uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    // An unlimited hard limit cannot be the soft one on Linux (the kernel's
    // nr_open caps it), so fall back to what the kernel allows at most.
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0 && lim.rlim_max == RLIM_INFINITY) {
      want.rlim_cur = 1 << 20;
      (void)::setrlimit(RLIMIT_NOFILE, &want);
    }
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? (1ull << 20) : static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace mirvado::platform
