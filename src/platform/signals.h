// Process signals: the stop request (SIGINT, SIGTERM) and broken pipes.
#pragma once

namespace mirvado::platform {

// Blocks the stop signals in the calling thread (and so in every thread started
// after it) and ignores SIGPIPE. Call first thing in main.
void prepareSignals();

// Waits until a stop signal arrives (Ctrl+C or the service manager's stop request).
void waitForStop();

}  // namespace mirvado::platform
