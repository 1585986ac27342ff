#pragma once
// Work handed to the GTK main thread from any thread, run there in the order it was handed
// over. Events and command answers both travel here, which is what keeps them in order.
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace tolvdl::shell {

class MainQueue {
 public:
  // Records the calling thread as the main thread.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // False, logged as the programming error it is, when called off the main thread: GTK must
  // not be touched there.
  bool require_main_thread(std::string_view operation) const;

  // Runs the task on the main thread, after what was queued before it. Any thread.
  void post(std::function<void()> task);
  // On the main thread: what was queued goes first, then the task, at once. Elsewhere: post.
  void post_or_run(std::function<void()> task);

 private:
  static int drain_idle(void* data);
  void drain();

  const std::thread::id main_thread_;
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  bool drain_scheduled_ = false;
};

}  // namespace tolvdl::shell
