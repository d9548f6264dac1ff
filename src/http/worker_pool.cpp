// The handler pool; see worker_pool.h for the design.
#include "http/worker_pool.h"

#include <algorithm>
#include <exception>

#include "common/log.h"
#include "common/text.h"

namespace mirvado::http {
namespace {

// The watcher goes back to sleep after this many ticks without a deferred job.
constexpr int kIdleTicks = 20;

int defaultEager() { return std::max(2, static_cast<int>(std::thread::hardware_concurrency())); }

void logFault(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::printf("http: worker task: {}", text::escapeControl(x.what()));
  } catch (...) {
    log::printf("http: worker task: unknown failure");
  }
}

}  // namespace

WorkerPool::WorkerPool(int threads, int eager, std::chrono::microseconds patience)
    : eager_(std::max(1, eager > 0 ? eager : defaultEager())),
      patience_(std::max(patience, std::chrono::microseconds(1))) {
  threads = std::max(1, threads);
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  watcher_ = std::thread([this] { watch(); });
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::wakeOne() {
  ++wakesPending_;
  wake_.notify_one();
}

void WorkerPool::enqueue(std::unique_ptr<Job> job) {
  std::unique_lock lk(mu_);
  if (joined_) {
    lk.unlock();
    return;  // the job is dropped here, outside the lock
  }
  job->seq = ++posted_;
  queue_.push_back(std::move(job));
  if (!canWake()) return;  // every thread is awake (or about to be): one takes it
  if (running_ + wakesPending_ < eager_) {
    wakeOne();
  } else if (!watching_) {
    watching_ = true;
    watchWake_.notify_one();
  }
}

void WorkerPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) return;
      ++sleeping_;
      wake_.wait(lk);
      --sleeping_;
      if (wakesPending_ > 0) --wakesPending_;
    }
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    try {
      job->run();
    } catch (...) {
      logFault(std::current_exception());
    }
    try {
      job.reset();  // whatever the job holds goes outside the lock
    } catch (...) {
      logFault(std::current_exception());
    }
    lk.lock();
    --running_;
  }
}

void WorkerPool::watch() {
  std::unique_lock lk(mu_);
  uint64_t seen = 0;  // every job up to this seq was queued at the last tick
  int idle = 0;
  for (;;) {
    watchWake_.wait(lk, [&] { return stopping_ || watching_; });
    if (stopping_) return;
    watchWake_.wait_for(lk, patience_);
    if (stopping_) return;
    if (queue_.empty()) {
      if (++idle >= kIdleTicks) watching_ = false;
    } else {
      idle = 0;
      // A job queued before the last tick still waits: the busy threads may be
      // blocked, or too few for the queue, so one more is let in.
      if (queue_.front()->seq <= seen && canWake()) wakeOne();
    }
    seen = posted_;
  }
}

void WorkerPool::join() {
  std::unique_lock lk(mu_);
  if (stopping_) return;  // joined (or joining) already
  stopping_ = true;
  lk.unlock();
  wake_.notify_all();
  watchWake_.notify_all();
  // The threads are only touched here and in the constructor.
  for (auto& t : threads_) t.join();
  watcher_.join();
  lk.lock();
  joined_ = true;
  std::deque<std::unique_ptr<Job>> left;
  left.swap(queue_);  // posted by a job's last moments; destroyed outside the lock
  lk.unlock();
}

}  // namespace mirvado::http
