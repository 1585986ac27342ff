#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one instance per user, windows from the
// configuration, the app scheme serving the embedded pages, and the command and event bridge.
// This header stays free of GTK so that start-up can use it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/shell.hpp"
#include "commands/command.hpp"
#include "shell/app_context.hpp"

namespace tolvdl::shell {

// The application icons, compiled in ("/32x32.png", "/128x128.png").
const base::AssetTable& icon_assets();

// One file of the app scheme answered only once a file appears, so that a test decides when a
// page comes and can show what a user meets while it is on its way. The program never sets it.
struct HeldAsset {
  std::string path;                   // "/confirm.html"; empty holds nothing
  std::filesystem::path released_by;  // each request for it is answered once this file exists
};

// How long a window built visible waits for its page to paint before it is shown all the same.
struct WindowTimes {
  std::chrono::milliseconds paint_deadline{5000};
};

struct ShellOptions {
  std::filesystem::path webview_dir;  // the web view's own storage (local storage, cache)
  // A WebDriver session may drive the windows; every window is then created for it.
  bool automation = false;
  HeldAsset held;
  WindowTimes window_times;
};

struct ShellHooks {
  // Once, on the main thread, when the event loop starts and window "main" exists (hidden).
  std::function<void()> on_first_launch;
  // On the main thread, with a later launch's full argument list.
  std::function<void(std::vector<std::string> args)> on_second_launch;
  // On the main thread for every command a page invokes; must answer the call.
  std::function<void(commands::CommandCall& call)> on_command;
};

class GtkShell final : public base::Shell {
 public:
  // Claims the single instance for the identifier. In a later process the arguments and working
  // folder go to the running instance and the result is null: that process only has to exit.
  // A first instance that cannot open a display fails with the cause.
  static std::expected<std::unique_ptr<GtkShell>, std::string> claim_instance(
      const std::string& identifier, int argc, char** argv);
  ~GtkShell() override;

  // Runs the event loop until the application quits; the exit code.
  int run(const shell::AppContext& context, const ShellOptions& options, ShellHooks hooks);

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
  std::expected<void, std::string> open_uri(const std::string& uri) override;
  std::expected<void, std::string> reveal_file(const std::filesystem::path& file) override;
  void pick_folder(std::string title, std::optional<std::filesystem::path> start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  void exit(int code) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvdl::shell
