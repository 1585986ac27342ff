#pragma once
// What the core asks of the desktop shell. The core never includes GTK or WebKit: the app wires
// the real shell, tests a fake one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolvdl::base {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kConfirmWindow = "deeplink-confirm";

// One window the shell built, never reused within a run: a label names whichever window holds
// it now, this names the one instance (and its page) a command came from. Zero is no window.
using WindowId = std::uint64_t;

struct WindowConfig {
  std::string label;
  std::string page;  // asset path below the app scheme's root
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = false;
  bool visible = false;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = false;  // given the focus (and the page the keyboard) when shown
  // A colour ("#rrggbb") the window shows where its page has not painted yet; empty: none.
  std::string background;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to the listeners of every window. Callable from any thread; events and
  // command answers reach the pages in the order in which they were handed over. Fails only for
  // an event name the shell refuses.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                const nlohmann::json& payload) = 0;

  // Runs the task on the main thread, after what was queued before it.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Window operations by label, on the main thread; false when no such window exists or the
  // operation failed. A closed window gives up its label at once, though it may take a turn of
  // the event loop to go from the screen.
  virtual bool window_exists(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool close_window(std::string_view label) = 0;
  // Builds a window at run time; its identity, or the shell's text (a label in use, for one).
  virtual std::expected<WindowId, std::string> create_window(const WindowConfig& config) = 0;

  // Opens a URI with the user's default handler; the error is the system's description.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
  // Shows the file selected in the file manager, else opens its folder.
  virtual std::expected<void, std::string> reveal_file(const std::filesystem::path& file) = 0;

  // Shows the native folder picker with the title, opened in `start` when given, from the main
  // thread; `done` gets the folder, or nothing when the user cancels. Callable from any thread.
  virtual void pick_folder(std::string title, std::optional<std::filesystem::path> start,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // Ends the event loop; the process then exits with the code.
  virtual void exit(int code) = 0;
};

}  // namespace tolvdl::base
