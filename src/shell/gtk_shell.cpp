/*
 * Composes the desktop shell from a GTK application, a task queue, the bridge and the windows, and
 * runs its event loop. claim_instance comes first, on the thread that becomes the main thread; run
 * then fills in what the loop needs and blocks until it quits. Events, folder picking and exit go
 * through the queue, so they may be asked for on another thread and keep their order. The window
 * calls go straight to Windows, which refuses them off the main thread.
 */
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "base/logger.hpp"
#include "platform/file_manager.hpp"
#include "shell/app_scheme.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/command_line.hpp"
#include "shell/folder_picker.hpp"
#include "shell/g_owned.hpp"
#include "shell/main_queue.hpp"
#include "shell/windows.hpp"

namespace tolvdl::shell {
namespace {

// Text that is not valid UTF-8 gets replacement characters instead of making dump throw, so an odd
// file name in a payload cannot stop an event.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The shell's parts, composed: one instance claimed at start, a queue to the main thread, the
// bridge answering the pages and the windows holding them.
struct GtkShell::Impl {
  Impl(GOwned<GtkApplication> application, int argc, char** argv)
      : app(std::move(application)), argc(argc), argv(argv) {}

  // This body runs before the members are destroyed, so `windows` and the context both still exist
  // here. A context kept alive by another reference could otherwise signal into a destroyed list.
  ~Impl() {
    if (web_context) g_signal_handlers_disconnect_by_data(web_context.get(), &windows);
  }

  // Members are destroyed in reverse order: the windows go before the bridge they disconnect from,
  // and both before the queue they refer to. Keep that order when adding members.
  GOwned<GtkApplication> app;
  int argc = 0;
  char** argv = nullptr;
  MainQueue main;  // built in claim_instance, on the main thread
  const shell::AppContext* context = nullptr;
  ShellHooks hooks;
  // The lambda looks up `hooks` at each call, so the bridge can be built here although run only
  // sets the hooks later.
  Bridge bridge{main, [this](commands::CommandCall& call) { hooks.on_command(call); }};
  Windows windows{main, bridge};
  GOwned<WebKitWebContext> web_context;
  SchemeSource scheme;
  bool launched = false;
  // Written and read on the main thread; zero leaves the result of run to GApplication's own
  // status.
  int exit_code = 0;

  // Handles this process's own launch and those handed over by later processes. The first local
  // one creates the main window before calling its hook, so the hook can already find that window;
  // a launch from another process goes to on_second_launch instead.
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::vector<std::string> args = launch_arguments(command_line);
    if (!impl->launched && !g_application_command_line_get_is_remote(command_line)) {
      impl->launched = true;
      set_default_icons();
      (void)impl->windows.create(impl->context->main_window);
      if (impl->hooks.on_first_launch) impl->hooks.on_first_launch();
    } else if (impl->hooks.on_second_launch) {
      impl->hooks.on_second_launch(std::move(args));
    }
    return 0;
  }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() = default;

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::claim_instance(
    const std::string& identifier, int argc, char** argv) {
  // GtkApplication starts GTK as soon as it is registered as the first instance, and GTK ends
  // the process when it finds no display. So the display is opened first; without one a plain
  // GApplication makes the claim: a later launch still hands over, a first one fails here.
  const bool display = gtk_init_check(nullptr, nullptr);
  GOwned<GApplication> app(
      display ? G_APPLICATION(
                    gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE))
              : g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  GError* error = nullptr;
  // Without a session bus this still succeeds, as a lone instance.
  if (!g_application_register(app.get(), nullptr, &error)) {
    // A failed registration is only logged: the program goes on as if it were the first instance.
    base::log_warn(base::kLogApp, "单实例注册失败：" + take_error(error));
  }
  // The null returned here is a value, not an error, so callers must tell it apart from both a
  // shell and a failure.
  if (g_application_get_is_remote(app.get())) {
    hand_over(app.get(), argc, argv);
    return nullptr;
  }
  if (!display) {
    const auto named = [](const char* variable) {
      const char* value = std::getenv(variable);
      return std::string(variable) + "=" + (value ? value : "（未设置）");
    };
    return std::unexpected("无法打开图形显示：" + named("WAYLAND_DISPLAY") + "，" +
                           named("DISPLAY"));
  }
  // release passes the one reference on to the new holder, so the count stays the same and the
  // application is not freed in between.
  auto impl =
      std::make_unique<Impl>(GOwned<GtkApplication>(GTK_APPLICATION(app.release())), argc, argv);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(const shell::AppContext& context, const ShellOptions& options, ShellHooks hooks) {
  // Only the address is kept: the caller's context must outlive the loop, whose first launch reads
  // main_window from it.
  impl_->context = &context;
  impl_->hooks = std::move(hooks);
  const std::string data_dir = (options.webview_dir / "data").string();
  const std::string cache_dir = (options.webview_dir / "cache").string();
  GOwned<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  impl_->web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  impl_->scheme = SchemeSource{context.assets, options.held};
  register_app_scheme(impl_->web_context.get(), impl_->scheme);
  // Must precede g_application_run, because the main window is created from inside the loop with
  // this application and web context.
  impl_->windows.attach(impl_->app.get(), impl_->web_context.get(), options.automation,
                        options.window_times);
  if (options.automation) allow_automation(impl_->web_context.get(), impl_->windows);

  g_signal_connect(impl_->app.get(), "command-line", G_CALLBACK(Impl::on_command_line),
                   impl_.get());
  // The program's own arguments were read before; GApplication gets none to act on.
  const int status =
      g_application_run(G_APPLICATION(impl_->app.get()), impl_->argc > 0 ? 1 : 0, impl_->argv);
  // After exit(3) the loop ends normally, yet 3 is returned; after exit(0) the loop's own status
  // counts.
  return impl_->exit_code != 0 ? impl_->exit_code : status;
}

std::expected<void, std::string> GtkShell::emit(std::string_view event,
                                                const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return std::unexpected("事件名无效：" + std::string(event));
  // The payload becomes text on the calling thread, so the caller may change it afterwards. The
  // windows are listed only when the task runs: one opened meanwhile gets the event, one closing
  // does not.
  impl_->main.post([impl = impl_.get(), name = std::string(event), text = dump(payload)] {
    for (Window* window : impl->windows.open_windows()) deliver_event(window->view, name, text);
  });
  // Success means the event was queued, not that a page has received it.
  return {};
}

void GtkShell::run_on_main(std::function<void()> task) {
  impl_->main.post(std::move(task));
}

std::expected<base::WindowId, std::string> GtkShell::create_window(
    const base::WindowConfig& config) {
  return impl_->windows.create(config);
}

bool GtkShell::window_exists(std::string_view label) {
  return impl_->windows.exists(label);
}

bool GtkShell::show_window(std::string_view label) {
  return impl_->windows.show(label);
}

bool GtkShell::unminimize_window(std::string_view label) {
  return impl_->windows.unminimize(label);
}

bool GtkShell::focus_window(std::string_view label) {
  return impl_->windows.focus(label);
}

bool GtkShell::close_window(std::string_view label) {
  return impl_->windows.close(label);
}

std::expected<void, std::string> GtkShell::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error));
  }
  return {};
}

std::expected<void, std::string> GtkShell::reveal_file(const std::filesystem::path& file) {
  return platform::reveal_in_file_manager(file,
                                          [this](const std::string& uri) { return open_uri(uri); });
}

void GtkShell::pick_folder(std::string title, std::optional<std::filesystem::path> start,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  // The parent is looked up when the task runs, since the main window may close while the request
  // waits; the picker then has no parent.
  impl_->main.post([impl = impl_.get(), title = std::move(title), start = std::move(start),
                    done = std::move(done)]() mutable {
    Window* main = impl->windows.find(base::kMainWindow);
    show_folder_picker(main ? main->window : nullptr, title, start, std::move(done));
  });
}

// Tasks queued earlier run before the quit, so events emitted just before it are still handed to
// the pages.
void GtkShell::exit(int code) {
  impl_->main.post([impl = impl_.get(), code] {
    impl->exit_code = code;
    g_application_quit(G_APPLICATION(impl->app.get()));
  });
}

}  // namespace tolvdl::shell
