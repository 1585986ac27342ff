#pragma once
// A shell without windows for driving the core in tests: it records what the core asks of it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/shell.hpp"

namespace tolvdl::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

class FakeShell : public base::Shell {
 public:
  // Windows that exist; every operation on them is recorded as "<op>:<label>".
  std::set<std::string> windows = {"main"};
  // Event names that emit refuses.
  std::set<std::string> refused_events;
  // When set, open_uri and reveal_file fail with this text.
  std::optional<std::string> opener_failure;
  // When set, create_window fails with this text.
  std::optional<std::string> window_failure;
  // Run main-thread tasks at once on the calling thread, instead of queueing them for drain_main.
  bool run_inline = false;
  // What pick_folder answers.
  std::optional<std::filesystem::path> picked_folder;
  // Called on the emitting thread before an event is recorded, so that a test can hold that
  // thread there while others go on.
  std::function<void(std::string_view event, const nlohmann::json& payload)> before_emit;

  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::json& payload) override;
  void run_on_main(std::function<void()> task) override;
  bool window_exists(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool close_window(std::string_view label) override;
  std::expected<base::WindowId, std::string> create_window(
      const base::WindowConfig& config) override;
  // The windows built at run time, in order; the n-th has identity n.
  std::vector<base::WindowConfig> created_windows() const;
  // The identity of the window built last, 0 before any.
  base::WindowId last_window_id() const;
  std::expected<void, std::string> open_uri(const std::string& uri) override;
  std::expected<void, std::string> reveal_file(const std::filesystem::path& file) override;
  void pick_folder(std::string title, std::optional<std::filesystem::path> start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  void exit(int code) override;

  // Runs the tasks queued for the main thread on the calling thread, in order.
  void drain_main();

  std::vector<EmittedEvent> events() const;
  // Waits until at least `count` events were emitted or the deadline passed.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds deadline) const;
  std::vector<std::string> window_calls() const;
  std::vector<std::string> opened() const;  // URIs and revealed files, in order
  // Each picker shown, as "<title>|<start folder>".
  std::vector<std::string> folder_pickers() const;
  std::optional<int> exit_code() const;

 private:
  mutable std::mutex lock_;
  // The main thread's turn: a task run for the main thread, and window_exists, hold it, so that
  // what a task does is seen whole from other threads, as on a real main thread.
  std::recursive_mutex turn_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> main_queue_;
  std::vector<std::string> window_calls_;
  std::vector<base::WindowConfig> created_;
  std::vector<std::string> opened_;
  std::vector<std::string> folder_pickers_;
  std::optional<int> exit_code_;
};

}  // namespace tolvdl::testing
