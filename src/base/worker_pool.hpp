#pragma once
// A fixed pool of worker threads for the asynchronous commands: tasks run in the order posted,
// as many at once as there are threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvdl::base {

class WorkerPool {
 public:
  // One thread per logical processor when `threads` is 0.
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  std::size_t size() const { return threads_.size(); }
  // Whether the calling thread is one of this pool's.
  bool on_worker_thread() const;

 private:
  void work();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tolvdl::base
