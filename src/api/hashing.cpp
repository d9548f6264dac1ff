// The password-hashing pool: see hashing.h.
#include "api/hashing.h"

#include <algorithm>

#include "platform/thread.h"

namespace mirvado::api {

HashPool::HashPool(size_t threads, size_t capacity)
    : capacity_(std::max(std::max<size_t>(threads, 1), capacity)) {
  threads = std::max<size_t>(threads, 1);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { loop(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

size_t HashPool::threadsFor(size_t httpWorkers) {
  size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(cores, 1, capacityFor(httpWorkers));
}

size_t HashPool::capacityFor(size_t httpWorkers) { return std::max<size_t>(httpWorkers / 2, 1); }

size_t HashPool::running() const {
  std::lock_guard lk(m_);
  return running_;
}

size_t HashPool::admitted() const {
  std::lock_guard lk(m_);
  return admitted_;
}

size_t HashPool::peakRunning() const {
  std::lock_guard lk(m_);
  return peak_;
}

bool HashPool::run(const std::function<void()>& job) {
  Slot slot;
  slot.job = &job;
  {
    std::lock_guard lk(m_);
    if (stopping_ || admitted_ >= capacity_) return false;
    ++admitted_;
    queue_.push_back(&slot);
  }
  cv_.notify_one();
  std::unique_lock lk(slot.m);
  slot.cv.wait(lk, [&] { return slot.done; });
  if (slot.error) std::rethrow_exception(slot.error);
  return true;
}

void HashPool::loop() {
  // Hashing yields the cores to the handlers and I/O threads whenever they want
  // them: a storm of sign-ins slows sign-ins, not every other request.
  (void)platform::lowerThreadPriority();
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // Admitted jobs are finished even while stopping: their callers are waiting.
      if (queue_.empty()) return;
      slot = queue_.front();
      queue_.pop_front();
      ++running_;
      peak_ = std::max(peak_, running_);
    }
    std::exception_ptr error;
    try {
      (*slot->job)();
    } catch (...) {
      error = std::current_exception();
    }
    {
      // The slot is released before its caller wakes, so the caller's next request
      // finds the room it just gave back.
      std::lock_guard lk(m_);
      --running_;
      --admitted_;
    }
    std::lock_guard lk(slot->m);
    slot->error = error;
    slot->done = true;
    // Notified under the slot's lock: the caller cannot return (and destroy the
    // slot) before this thread has let go of it.
    slot->cv.notify_one();
  }
}

}  // namespace mirvado::api
