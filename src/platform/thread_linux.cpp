// Thread priority on Linux: nice values are per thread (per task), so
// setpriority on the caller's thread id changes that thread alone.
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirvado::platform {

bool lowerThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, 10) == 0;
}

}  // namespace mirvado::platform
