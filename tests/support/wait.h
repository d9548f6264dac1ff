// Bounded waiting for tests: poll a condition instead of sleeping a guessed time.
#pragma once

#include <chrono>
#include <thread>

namespace mirvado::testing {

// Polls `done` every millisecond until it holds; false when it still does not
// after `limit`, so a failing test never hangs.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace mirvado::testing
