// The pool of threads the HTTP server runs handlers on (handlers may block on the
// database or a password check; the I/O threads never run them).
//
// Design: a fixed set of threads and one queue. Waking a sleeping thread is the
// dearest part of handing a request over (a futex call and a context switch, more
// than a short handler costs), so a new job wakes a sleeper only while fewer than
// `eager` threads are busy; otherwise it waits in the queue for a busy thread to
// finish its job and take the next, as happens within microseconds for ordinary
// handlers. Because a busy thread may instead be blocked for long (a locked
// database, a password check), a watcher looks at the queue every `patience`
// while jobs wait: while a job that was already queued at the last tick still
// waits, it wakes one more sleeper per tick, so a queue the busy threads do not
// drain gains a thread every tick until it is drained or no thread sleeps. With
// every thread busy, jobs wait for the first to finish, as with any fixed pool.
//
// Thread safety: post() may be called from any thread, also from inside a job.
// join() is called once, by the owner; jobs posted after it are dropped (destroyed
// without running, outside the pool's lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mirvado::http {

class WorkerPool {
 public:
  // `threads` workers (at least 1); up to `eager` of them are woken at once for new
  // jobs (at least 1; default: the number of processors, at least 2).
  explicit WorkerPool(int threads, int eager = 0,
                      std::chrono::microseconds patience = std::chrono::milliseconds(1));
  // Joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn() on a worker. What fn throws is logged; the worker goes on.
  template <class Fn>
  void post(Fn fn) {
    enqueue(std::make_unique<JobOf<Fn>>(std::move(fn)));
  }

  // Runs the jobs already queued and those they post, then ends the threads.
  void join();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
    uint64_t seq = 0;
  };
  template <class Fn>
  struct JobOf final : Job {
    explicit JobOf(Fn f) : fn(std::move(f)) {}
    void run() override { fn(); }
    Fn fn;
  };

  void enqueue(std::unique_ptr<Job> job);
  void work();
  void watch();
  // REQUIRES: mu_ held.
  bool canWake() const { return sleeping_ > wakesPending_; }
  void wakeOne();

  const int eager_;
  const std::chrono::microseconds patience_;

  // State below is protected by mu_.
  std::mutex mu_;
  std::condition_variable wake_;       // sleeping workers wait here
  std::condition_variable watchWake_;  // the watcher waits here while nothing is deferred
  std::deque<std::unique_ptr<Job>> queue_;
  uint64_t posted_ = 0;      // jobs ever queued (each job's seq)
  int running_ = 0;          // workers inside a job
  int sleeping_ = 0;         // workers waiting on wake_
  int wakesPending_ = 0;     // sleepers signalled that have not woken yet
  bool watching_ = false;    // the watcher ticks
  bool stopping_ = false;    // join() has begun: threads end once the queue is empty
  bool joined_ = false;      // join() is done: new jobs are dropped

  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace mirvado::http
