// The handler pool: jobs reach a thread even while the eagerly woken ones are
// blocked, faults do not stop a thread, and join() finishes what was queued.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/wait.h"

namespace mirvado::http {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Jobs that hold their thread until released, as a handler waiting on a locked
// database does.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST(WorkerPool, JobsReachEveryThreadWhileBusyOnesBlock) {
  struct Case {
    const char* name;
    int threads;
    int eager;
    int blocked;  // jobs that hold their thread, posted first
    int quick;    // jobs posted after them
  } cases[] = {
      {"one eager thread blocked, one quick job", 2, 1, 1, 1},
      {"every eager thread blocked", 4, 2, 2, 1},
      {"all but one thread blocked, far more jobs than threads", 8, 1, 7, 1000},
      {"every thread blocked: the quick jobs wait for the first to end", 3, 1, 3, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::atomic<int> done{0};
    WorkerPool pool(c.threads, c.eager, 1ms);
    for (int i = 0; i < c.blocked; ++i) pool.post([&] { gate.wait(); });
    // The watcher lets one more thread in per tick until each blocked job has one.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == c.blocked; }));
    for (int i = 0; i < c.quick; ++i) pool.post([&] { ++done; });
    if (c.blocked < c.threads) {
      EXPECT_TRUE(eventually([&] { return done.load() == c.quick; }))
          << done.load() << " of " << c.quick << " quick jobs ran";
    } else {
      EXPECT_EQ(done.load(), 0);
    }
    gate.open();
    EXPECT_TRUE(eventually([&] { return done.load() == c.quick; }));
  }
}

TEST(WorkerPool, AFaultingJobLeavesTheThreadWorking) {
  WorkerPool pool(1, 1, 1ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    pool.post([] { throw std::runtime_error("handler fault"); });
    pool.post([] { throw 42; });
    pool.post([&] { ++done; });
  }
  EXPECT_TRUE(eventually([&] { return done.load() == 100; }));
}

TEST(WorkerPool, JoinRunsQueuedJobsAndWhatTheyPost) {
  std::atomic<int> done{0};
  Gate gate;
  WorkerPool pool(2, 1, 1ms);
  pool.post([&] { gate.wait(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  for (int i = 0; i < 500; ++i) {
    pool.post([&] {
      ++done;
      pool.post([&] { ++done; });
    });
  }
  gate.open();
  pool.join();
  EXPECT_EQ(done.load(), 1000);
}

TEST(WorkerPool, JobsPostedAfterJoinAreDroppedNotLeaked) {
  WorkerPool pool(2);
  pool.join();
  auto held = std::make_shared<int>(0);
  bool ran = false;
  pool.post([held, &ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1) << "the dropped job still holds what it captured";
  pool.join();  // a second join is harmless
}

}  // namespace
}  // namespace mirvado::http
