// The password-hashing pool: a few threads of its own that run every bcrypt
// computation (sign-in checks, hashing on registration and password changes,
// the password check of account deletion).
//
// Design: bcrypt costs tens of milliseconds of one core. Run on the HTTP worker
// that received the request, a storm of sign-ins would occupy every worker and
// stall cheap requests behind them. Here a handler hands its bcrypt work to the
// pool and waits for it; at most `capacity` jobs are admitted at once (running
// plus queued), so at most `capacity` handler workers can ever wait on hashing.
// A job offered while the pool is full is refused at once and the handler answers
// SERVER_BUSY instead of queueing without bound. The pool's threads run at a lower
// scheduling priority, so bcrypt only takes the cores that nothing else wants.
//
// Thread safety: call() may be used from any number of threads at once. The
// destructor waits for the admitted jobs to finish; REQUIRES: no call() starts
// during or after destruction.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace mirvado::api {

class HashPool {
 public:
  // `threads` hashing threads (at least 1); at most `capacity` jobs admitted at once
  // (raised to `threads` when smaller).
  HashPool(size_t threads, size_t capacity);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // The pool for a server with `httpWorkers` handler workers: about one thread per
  // core, and room for half of the workers, so the other half always serve.
  static size_t threadsFor(size_t httpWorkers);
  static size_t capacityFor(size_t httpWorkers);

  // Runs `job` on a pool thread and waits for its result. Returns none, without
  // running it, when `capacity` jobs are already admitted. An exception thrown by
  // `job` is rethrown here.
  template <class F>
  auto call(F&& job) -> std::optional<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    std::optional<T> out;
    if (!run([&] { out.emplace(job()); })) return std::nullopt;
    return out;
  }

  // Observations for tests and diagnostics.
  size_t threads() const { return workers_.size(); }
  size_t capacity() const { return capacity_; }
  size_t running() const;      // jobs executing now
  size_t admitted() const;     // jobs executing or queued
  size_t peakRunning() const;  // the most jobs ever executing at once

 private:
  // One admitted job; lives on the stack of the call() that waits for it.
  struct Slot {
    const std::function<void()>* job;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };

  bool run(const std::function<void()>& job);
  void loop();

  const size_t capacity_;
  std::vector<std::thread> workers_;

  // State below is protected by m_.
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Slot*> queue_;
  size_t admitted_ = 0;
  size_t running_ = 0;
  size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace mirvado::api
