/*
 * Checks how many tasks the pool runs at once, its default size, and that its destructor finishes
 * the queue. Tasks are held at a gate made of a mutex and a condition variable, not by sleeping,
 * so the state under test is certain when it is looked at. The tasks use locals of the test by
 * reference, so the pool lives in an inner scope whose end joins the threads before the results
 * are read.
 */
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace tolvdl::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;  // only bounds a hang: every wait ends at its event

// Counts the tasks running at the same time, and lets them go together.
struct Overlap {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int started = 0;
  bool open = false;
  std::set<std::thread::id> threads;
  bool all_on_workers = true;

  void run(const WorkerPool& pool) {
    std::unique_lock guard(lock);
    all_on_workers = all_on_workers && pool.on_worker_thread();
    threads.insert(std::this_thread::get_id());
    ++started;
    most = std::max(most, ++running);
    changed.notify_all();
    // The wait gives up the lock, which lets the other tasks in to be counted. Once the gate is
    // open, later tasks pass without waiting.
    changed.wait_for(guard, kDeadline, [&] { return open; });
    --running;
  }
};

TEST(WorkerPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  Overlap overlap;
  {
    WorkerPool pool(3);
    ASSERT_EQ(pool.size(), 3u);
    EXPECT_FALSE(pool.on_worker_thread());
    // Seven tasks for three threads, so four have to queue while the gate is shut.
    for (int i = 0; i < 7; ++i) pool.post([&] { overlap.run(pool); });
    {
      std::unique_lock guard(overlap.lock);
      ASSERT_TRUE(overlap.changed.wait_for(guard, kDeadline, [&] { return overlap.running == 3; }));
      overlap.open = true;
      overlap.changed.notify_all();
    }
  }
  EXPECT_EQ(overlap.most, 3);
  EXPECT_EQ(overlap.started, 7);
  EXPECT_EQ(overlap.threads.size(), 3u);
  EXPECT_TRUE(overlap.all_on_workers);
  EXPECT_EQ(overlap.threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, DefaultsToAThreadPerProcessor) {
  WorkerPool pool;
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of one.
  EXPECT_EQ(pool.size(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(WorkerPool, DestructorRunsTheQueueThenJoins) {
  std::mutex lock;
  std::condition_variable changed;
  bool first_started = false;
  bool release = false;
  std::vector<int> ran;  // in order, since one thread runs them
  {
    WorkerPool pool(1);
    // Holds the only thread, so the 50 tasks posted next stay in the queue.
    pool.post([&] {
      std::unique_lock guard(lock);
      first_started = true;
      changed.notify_all();
      changed.wait_for(guard, kDeadline, [&] { return release; });
    });
    for (int i = 0; i < 50; ++i) {
      pool.post([&, i] {
        std::lock_guard guard(lock);
        ran.push_back(i);
      });
    }
    // Declared after the pool, so it unlocks before the pool's destructor runs. Held any longer,
    // it would block the tasks that the destructor waits for.
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, kDeadline, [&] { return first_started; }));
    EXPECT_TRUE(ran.empty());
    release = true;
    changed.notify_all();
  }  // the queue is still full when the pool is destroyed
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
}

}  // namespace
}  // namespace tolvdl::base
