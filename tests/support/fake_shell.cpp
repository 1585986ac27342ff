/*
 * Stands in for the desktop shell by recording calls and returning what the test has set. Records
 * and the main-thread queue are guarded by lock_, and changed_ wakes a test waiting for events.
 * Work for the main thread either runs at once under turn_ or is queued until drain_main runs it,
 * so without run_inline a test has to drain the queue to see its effects.
 */
#include "support/fake_shell.hpp"

namespace tolvdl::testing {

std::expected<void, std::string> FakeShell::emit(std::string_view event,
                                                 const nlohmann::json& payload) {
  // Called before the lock is taken, so the hook may block or read the records without stopping
  // other threads.
  if (before_emit) before_emit(event, payload);
  std::lock_guard guard(lock_);
  // A refused event is not recorded and does not count for wait_for_events.
  if (refused_events.contains(std::string(event))) {
    return std::unexpected("event name refused: " + std::string(event));
  }
  events_.push_back({std::string(event), payload});
  changed_.notify_all();
  return {};
}

void FakeShell::run_on_main(std::function<void()> task) {
  if (run_inline) {
    // turn_ is recursive, so a task may itself call run_on_main or window_exists on this thread.
    std::lock_guard turn(turn_);
    task();
    return;
  }
  std::lock_guard guard(lock_);
  main_queue_.push_back(std::move(task));
  changed_.notify_all();
}

// Takes one task at a time and looks again, so tasks queued by a running task are run in the same
// call.
void FakeShell::drain_main() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard guard(lock_);
      if (main_queue_.empty()) return;
      task = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    // lock_ is already free here. Holding it while waiting for turn_ would reverse the order used
    // in window_exists and could deadlock.
    std::lock_guard turn(turn_);
    task();
  }
}

namespace {
// Records the call even when the window does not exist; the result tells the two apart.
bool window_call(std::mutex& lock, const std::set<std::string>& windows,
                 std::vector<std::string>& calls, std::string_view op, std::string_view label) {
  std::lock_guard guard(lock);
  calls.push_back(std::string(op) + ":" + std::string(label));
  return windows.contains(std::string(label));
}
}  // namespace

bool FakeShell::window_exists(std::string_view label) {
  // Waits for a task in progress on another thread, so its half-done window changes are not seen.
  std::lock_guard turn(turn_);
  std::lock_guard guard(lock_);
  return windows.contains(std::string(label));
}
bool FakeShell::show_window(std::string_view label) {
  return window_call(lock_, windows, window_calls_, "show", label);
}
bool FakeShell::unminimize_window(std::string_view label) {
  return window_call(lock_, windows, window_calls_, "unminimize", label);
}
bool FakeShell::focus_window(std::string_view label) {
  return window_call(lock_, windows, window_calls_, "focus", label);
}
bool FakeShell::close_window(std::string_view label) {
  const bool existed = window_call(lock_, windows, window_calls_, "close", label);
  // Locked a second time because window_call has taken and released the lock itself.
  std::lock_guard guard(lock_);
  windows.erase(std::string(label));
  return existed;
}

std::expected<base::WindowId, std::string> FakeShell::create_window(
    const base::WindowConfig& config) {
  std::lock_guard guard(lock_);
  // Recorded before the checks, so failed attempts show up as well.
  window_calls_.push_back("create:" + config.label);
  if (window_failure) return std::unexpected(*window_failure);
  if (!windows.insert(config.label).second) return std::unexpected("窗口已存在：" + config.label);
  created_.push_back(config);
  // The size after the push is the identity: 1 for the first window. Closing does not shrink
  // created_, so a number is not reused.
  return created_.size();
}

std::vector<base::WindowConfig> FakeShell::created_windows() const {
  std::lock_guard guard(lock_);
  return created_;
}

base::WindowId FakeShell::last_window_id() const {
  std::lock_guard guard(lock_);
  return created_.size();
}

std::expected<void, std::string> FakeShell::open_uri(const std::string& uri) {
  std::lock_guard guard(lock_);
  if (opener_failure) return std::unexpected(*opener_failure);
  opened_.push_back(uri);
  return {};
}

std::expected<void, std::string> FakeShell::reveal_file(const std::filesystem::path& file) {
  std::lock_guard guard(lock_);
  if (opener_failure) return std::unexpected(*opener_failure);
  opened_.push_back("reveal:" + file.string());
  return {};
}

void FakeShell::pick_folder(std::string title, std::optional<std::filesystem::path> start,
                            std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard guard(lock_);
    folder_pickers_.push_back(title + "|" + (start ? start->string() : std::string()));
    folder = picked_folder;
  }
  // Outside the lock, since run_on_main may take it and done may call back into the shell. The
  // folder was copied at the time of asking.
  run_on_main([done = std::move(done), folder] { done(folder); });
}

void FakeShell::exit(int code) {
  std::lock_guard guard(lock_);
  exit_code_ = code;
}

std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

bool FakeShell::wait_for_events(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, deadline, [&] { return events_.size() >= count; });
}

std::vector<std::string> FakeShell::window_calls() const {
  std::lock_guard guard(lock_);
  return window_calls_;
}

std::vector<std::string> FakeShell::opened() const {
  std::lock_guard guard(lock_);
  return opened_;
}

std::vector<std::string> FakeShell::folder_pickers() const {
  std::lock_guard guard(lock_);
  return folder_pickers_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard guard(lock_);
  return exit_code_;
}

}  // namespace tolvdl::testing
