/*
 * Runs posted tasks on threads that share one queue, guarded by one mutex. post adds a task and
 * wakes one thread; the destructor sets stopping_, wakes them all and joins.
 */
#include "base/worker_pool.hpp"

#include <algorithm>

namespace tolvdl::base {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool WorkerPool::on_worker_thread() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == me; });
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping; tasks still queued are run first, even when
      // stopping_ is set.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the lock released, so other workers can fetch tasks and this one may post more.
    task();
  }
}

}  // namespace tolvdl::base
