// Scheduling of the calling thread. Thread-safe: each call affects only its caller.
#pragma once

namespace mirvado::platform {

// Lowers the calling thread's scheduling priority (Linux: nice 10 for this thread
// only), so its work yields the cores to other threads whenever they want them.
// Returns false when the system refused; the thread then keeps its priority.
bool lowerThreadPriority();

}  // namespace mirvado::platform
