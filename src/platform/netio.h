// Process-wide socket settings for the HTTP server. Thread-safe.
#pragma once

namespace mirvado::platform {

// Makes a write to a socket whose peer has gone fail with EPIPE instead of ending the
// process with a signal (sendfile has no per-call flag for that). Idempotent.
void ignoreBrokenPipe();

}  // namespace mirvado::platform
