// Socket settings on Linux: SIGPIPE is ignored once for the whole process.
#include "platform/netio.h"

#include <csignal>
#include <mutex>

namespace mirvado::platform {

void ignoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace mirvado::platform
