// The password-hashing pool on its own: admission up to its capacity, refusal
// beyond it, never more jobs running than it has threads, and faults carried back
// to the caller.
#include "api/hashing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace mirvado::api {
namespace {

using testing::eventually;


TEST(HashPool, RefusesAtOnceBeyondItsCapacityAndAdmitsAgainAfterwards) {
  struct Case {
    size_t threads, capacity;
  } cases[] = {{1, 1}, {1, 3}, {2, 2}, {3, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, capacity " << c.capacity);
    HashPool pool(c.threads, c.capacity);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Fill every admission slot with a job that waits for the gate.
    std::vector<std::future<std::optional<int>>> held;
    for (size_t i = 0; i < c.capacity; ++i) {
      held.push_back(std::async(std::launch::async, [&, i] {
        return pool.call([&, i] {
          gate.wait_for(std::chrono::seconds(60));  // bounded: a failed test never hangs
          return static_cast<int>(i);
        });
      }));
    }
    ASSERT_TRUE(eventually([&] { return pool.admitted() == c.capacity; }));
    // Every thread picks up one of the held jobs.
    ASSERT_TRUE(eventually([&] { return pool.running() == c.threads; }));
    // Far past the edge: a thousand more offers are all refused without waiting.
    int refused = 0;
    for (int i = 0; i < 1000; ++i) refused += !pool.call([] { return 1; }).has_value();
    EXPECT_EQ(refused, 1000);

    release.set_value();
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].get(), static_cast<int>(i));
    EXPECT_EQ(pool.admitted(), 0u);
    EXPECT_EQ(pool.call([] { return 7; }), 7);
    EXPECT_EQ(pool.peakRunning(), c.threads);
  }
}

TEST(HashPool, NeverRunsMoreJobsThanThreads) {
  HashPool pool(2, 6);
  std::atomic<int> now{0}, most{0}, done{0}, busy{0};
  std::latch go(64);
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&] {
      go.arrive_and_wait();
      auto r = pool.call([&] {
        int n = ++now;
        for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --now;
        return true;
      });
      (r ? done : busy)++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done + busy, 64);
  EXPECT_GE(done.load(), 1);
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(pool.peakRunning(), 2u);
  EXPECT_EQ(pool.admitted(), 0u);
}

TEST(HashPool, AFaultReachesItsCallerAndThePoolGoesOn) {
  HashPool pool(1, 1);
  EXPECT_THROW(pool.call([]() -> int { throw std::runtime_error("bcrypt failed"); }),
               std::runtime_error);
  EXPECT_EQ(pool.admitted(), 0u);
  EXPECT_EQ(pool.call([] { return std::string("next"); }), "next");
}

TEST(HashPool, SizedForHalfTheWorkers) {
  EXPECT_EQ(HashPool::capacityFor(16), 8u);
  EXPECT_EQ(HashPool::capacityFor(1), 1u);
  EXPECT_GE(HashPool::threadsFor(16), 1u);
  EXPECT_LE(HashPool::threadsFor(16), 8u);
  EXPECT_LE(HashPool::threadsFor(2), 1u);
  // A capacity below the thread count is raised to it: every thread can work.
  HashPool pool(3, 1);
  EXPECT_EQ(pool.capacity(), 3u);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(HashPool, DestructionFinishesAdmittedJobs) {
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  {
    auto pool = std::make_unique<HashPool>(1, 4);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&, p = pool.get()] {
        if (p->call([&] {
              gate.wait_for(std::chrono::seconds(60));  // bounded: a failed test never hangs
              return ++ran;
            }))
          return;
        ADD_FAILURE() << "refused below capacity";
      });
    ASSERT_TRUE(eventually([&] { return pool->admitted() == 4; }));
    release.set_value();
    pool.reset();  // three jobs are most likely still queued here
    EXPECT_EQ(ran.load(), 4);
  }
  for (auto& t : callers) t.join();
}

}  // namespace
}  // namespace mirvado::api
