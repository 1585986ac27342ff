/*
 * Stands in for a desktop with fixed answers: events count as delivered, window calls report
 * false, and requests that need a desktop return an error text or an empty choice. The methods
 * keep no state, so none depends on an earlier call.
 */
#include "null_shell.hpp"

namespace tolvdl::bench {

std::expected<void, std::string> NullShell::emit(std::string_view, const nlohmann::json&) {
  return {};
}

// There is no main loop: the task runs at once, on the caller's thread.
void NullShell::run_on_main(std::function<void()> task) {
  if (task) task();
}

bool NullShell::window_exists(std::string_view) {
  return false;
}

bool NullShell::show_window(std::string_view) {
  return false;
}

bool NullShell::unminimize_window(std::string_view) {
  return false;
}

bool NullShell::focus_window(std::string_view) {
  return false;
}

bool NullShell::close_window(std::string_view) {
  return false;
}

std::expected<base::WindowId, std::string> NullShell::create_window(const base::WindowConfig&) {
  return std::unexpected(std::string("no windows here"));
}

std::expected<void, std::string> NullShell::open_uri(const std::string&) {
  return std::unexpected(std::string("no desktop"));
}

std::expected<void, std::string> NullShell::reveal_file(const std::filesystem::path&) {
  return std::unexpected(std::string("no desktop"));
}

void NullShell::pick_folder(std::string, std::optional<std::filesystem::path>,
                            std::function<void(std::optional<std::filesystem::path>)> done) {
  // The callback runs before pick_folder returns, with no folder chosen, so a caller that waits
  // for it still gets its answer.
  if (done) done(std::nullopt);
}

void NullShell::exit(int) {}

}  // namespace tolvdl::bench
