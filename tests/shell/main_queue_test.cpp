#include "shell/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tolvdl::shell {
namespace {

using namespace std::chrono_literals;

// Turns the default main context until `done` holds or the deadline passes.
template <typename Predicate>
bool turn_until(Predicate done, std::chrono::milliseconds deadline = 60s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Turns the default main context while it has work, a bounded number of times.
void turn_idle() {
  for (int turn = 0; turn < 100 && g_main_context_iteration(nullptr, FALSE); ++turn) {
  }
}

TEST(MainQueueTest, TasksFromAnyThreadRunOnTheMainThreadInTheOrderHandedOver) {
  MainQueue queue;
  const std::thread::id main = std::this_thread::get_id();
  std::vector<int> ran;
  bool off_main = false;
  const auto task = [&](int value) {
    return [&, value] {
      off_main = off_main || std::this_thread::get_id() != main;
      ran.push_back(value);
    };
  };
  queue.post(task(0));
  // One worker after the other: each hands over its tasks after everything before it.
  for (int worker = 1; worker <= 3; ++worker) {
    std::thread([&, worker] {
      for (int i = 0; i < 50; ++i) queue.post(task(worker * 100 + i));
    }).join();
  }
  queue.post(task(999));
  EXPECT_TRUE(ran.empty()) << "nothing runs before the loop turns";

  ASSERT_TRUE(turn_until([&] { return ran.size() == 152; })) << ran.size();
  std::vector<int> expected{0};
  for (int worker = 1; worker <= 3; ++worker) {
    for (int i = 0; i < 50; ++i) expected.push_back(worker * 100 + i);
  }
  expected.push_back(999);
  EXPECT_EQ(ran, expected);
  EXPECT_FALSE(off_main);
}

TEST(MainQueueTest, PostOrRunRunsAtOnceOnTheMainThreadAfterWhatWasQueued) {
  MainQueue queue;
  std::vector<int> ran;
  std::thread([&] {
    queue.post([&] { ran.push_back(1); });
    // Off the main thread it only queues.
    queue.post_or_run([&] { ran.push_back(2); });
  }).join();
  EXPECT_TRUE(ran.empty());

  queue.post_or_run([&] { ran.push_back(3); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "without a turn of the loop";
  turn_idle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "nothing runs twice";

  // Queued work keeps being served by the loop after a direct drain.
  std::thread([&] { queue.post([&] { ran.push_back(4); }); }).join();
  ASSERT_TRUE(turn_until([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran.back(), 4);
}

TEST(MainQueueTest, OnlyTheMainThreadPassesTheCheck) {
  MainQueue queue;
  EXPECT_TRUE(queue.on_main_thread());
  EXPECT_TRUE(queue.require_main_thread("show_window(main)"));
  bool on_main = true, allowed = true;
  std::thread([&] {
    on_main = queue.on_main_thread();
    allowed = queue.require_main_thread("show_window(main)");
  }).join();
  EXPECT_FALSE(on_main);
  EXPECT_FALSE(allowed);
}

TEST(MainQueueTest, AQueueGoneBeforeItsTurnLeavesNothingBehindInTheLoop) {
  bool ran = false;
  {
    auto queue = std::make_unique<MainQueue>();
    queue->post([&] { ran = true; });
  }
  turn_idle();
  EXPECT_FALSE(ran) << "the loop must not drain a destroyed queue";
}

}  // namespace
}  // namespace tolvdl::shell
