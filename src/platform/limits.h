// Process-wide descriptor limit. Thread-safe (the system call is; callers race only
// to set the same value).
#pragma once

#include <cstdint>

namespace mirvado::platform {

// Raises the soft limit on open descriptors to the hard limit and returns the soft
// limit in force afterwards (unchanged when it cannot be raised; 1024 when it cannot
// be read). Idempotent.
uint64_t raiseOpenFileLimit();

}  // namespace mirvado::platform
