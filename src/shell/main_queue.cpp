/*
 * Collects tasks under a lock and runs them one by one from a GLib idle source. The flag
 * drain_scheduled_ spares a second source while one is due.
 */
#include "shell/main_queue.hpp"

#include <glib.h>

#include <string>

#include "base/logger.hpp"

namespace tolvdl::shell {

MainQueue::MainQueue() : main_thread_(std::this_thread::get_id()) {}

// Several sources can be waiting: a drain from post_or_run clears the flag while the earlier
// source is still attached.
MainQueue::~MainQueue() {
  // A drain still waiting in the loop would find this queue gone.
  while (g_source_remove_by_user_data(this)) {
  }
}

bool MainQueue::require_main_thread(std::string_view operation) const {
  if (on_main_thread()) return true;
  base::log_error(base::kLogApp,
                  "程序错误：在主线程之外调用了 " + std::string(operation) + "，已拒绝");
  return false;
}

int MainQueue::drain_idle(void* data) {
  static_cast<MainQueue*>(data)->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard guard(lock_);
      if (tasks_.empty()) {
        // Cleared under the lock that found the queue empty, so a concurrent post cannot miss its
        // drain.
        drain_scheduled_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may itself post.
    task();
  }
}

void MainQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, this, nullptr);
}

void MainQueue::post_or_run(std::function<void()> task) {
  if (!on_main_thread()) {
    post(std::move(task));
    return;
  }
  drain();
  task();
}

}  // namespace tolvdl::shell
