#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "platform/file_manager.hpp"
#include "shell/app_scheme.hpp"
#include "shell/app_uri.hpp"
#include "shell/bridge_script.hpp"

namespace tolvdl::shell {
namespace {

// Event names the bridge carries: what a page can listen to without escaping.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string take_error(GError* error) {
  std::string text = error ? error->message : "未知错误";
  if (error) g_error_free(error);
  return text;
}

// The compiled-in icons as the default icon of every window; a failure only costs the icon.
void set_default_icons() {
  GList* icons = nullptr;
  for (std::string_view path : {"/32x32.png", "/128x128.png"}) {
    const base::ServedAsset png = base::serve_asset(icon_assets(), path);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool loaded =
        png.status == 200 &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.body.data()),
                                png.body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
      base::log_warn(base::kLogApp, "无法加载窗口图标：" + std::string(path));
    }
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// GApplication reads its own options ("--gapplication-service" and the like) from the arguments
// it is run with, in either process. A later launch's arguments therefore travel to the running
// instance each behind this mark, so that none can be taken for such an option; the running
// instance takes the mark off again.
constexpr std::string_view kHandedOverMark = "@";

// A page's pending command: the reply object and the script context it belongs to.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

struct Window {
  std::string label;
  base::WindowId id = 0;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view
  GtkShell::Impl* impl = nullptr;
  bool closing = false;  // closed: its label is free, it only waits to be destroyed
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  GtkApplication* app = nullptr;
  int argc = 0;
  char** argv = nullptr;
  const shell::AppContext* context = nullptr;
  ShellHooks hooks;
  WebKitWebContext* web_context = nullptr;
  bool automation = false;
  // Every window until its destruction, closing ones included; a label may be held by a closing
  // window and a new one at the same time.
  std::vector<std::unique_ptr<Window>> windows;
  base::WindowId last_id = 0;
  bool launched = false;
  int exit_code = 0;
  std::thread::id main_thread = std::this_thread::get_id();

  std::mutex queue_lock;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  static gboolean drain_idle(gpointer data) {
    static_cast<Impl*>(data)->drain();
    return G_SOURCE_REMOVE;
  }

  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard guard(queue_lock);
        if (queue.empty()) {
          drain_scheduled = false;
          return;
        }
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
    }
  }

  void post(std::function<void()> task) {
    bool schedule = false;
    {
      std::lock_guard guard(queue_lock);
      queue.push_back(std::move(task));
      schedule = !drain_scheduled;
      drain_scheduled = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, this, nullptr);
  }

  // On the main thread: what was queued goes first, then the task, at once.
  void post_or_run(std::function<void()> task) {
    if (!on_main_thread()) {
      post(std::move(task));
      return;
    }
    drain();
    task();
  }

  Window* find(std::string_view label) {
    for (const auto& window : windows) {
      if (!window->closing && window->label == label) return window.get();
    }
    return nullptr;
  }

  void send_reply(PendingReply* pending, const commands::CommandResult& result) {
    // An ordered envelope: an answer built from a record reaches the page in its field order.
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["ok"] = result.has_value();
    if (result) {
      envelope["value"] = *result;
    } else {
      envelope["error"] = result.error();
    }
    const std::string text =
        envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->handle_message(*window, value, reply);
    return TRUE;
  }

  static gboolean destroy_idle(gpointer data) {
    gtk_widget_destroy(GTK_WIDGET(data));
    return G_SOURCE_REMOVE;
  }

  void handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only our own pages get answers: an outside page never reaches the commands.
    const char* uri = webkit_web_view_get_uri(window.view);
    if (uri == nullptr || !shell::is_app_uri(uri)) {
      webkit_script_message_reply_return_error_message(reply, "页面无权调用命令");
      return;
    }
    // A closed window's page may still post in the moment before it goes; what it asks would
    // be taken for whichever window holds the label now.
    if (window.closing) {
      webkit_script_message_reply_return_error_message(reply, "窗口已关闭");
      return;
    }
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    commands::Responder responder("(未知)", [this, pending](commands::CommandResult result) {
      post_or_run([this, pending, result = std::move(result)] { send_reply(pending, result); });
    });

    nlohmann::json message = nullptr;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      message = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      responder.answer(std::unexpected(nlohmann::json("无效的命令消息")));
      return;
    }
    commands::CommandCall call{
        message["cmd"].get<std::string>(),
        message.contains("args") ? message["args"] : nlohmann::json::object(), window.label,
        std::move(responder), window.id};
    hooks.on_command(call);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !shell::is_app_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;  // the default: go ahead
  }

  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no page opens windows of its own
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    base::log_warn(base::kLogApp, "自动化会话已开始");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tolvdl");
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(base::kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  }

  // The session's browsing context is the main window: the program never opens a window for
  // the driver.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    Window* main = static_cast<Impl*>(data)->find(base::kMainWindow);
    return main ? main->view : nullptr;
  }

  // Drops this very record: by then its label may belong to a newer window.
  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // The content manager may outlive the view; no message may reach the freed record.
    g_signal_handlers_disconnect_by_data(window->content, window);
    std::erase_if(window->impl->windows,
                  [window](const auto& owned) { return owned.get() == window; });
  }

  std::expected<Window*, std::string> create_window(const base::WindowConfig& config) {
    if (find(config.label)) return std::unexpected("窗口已存在：" + config.label);
    auto owned = std::make_unique<Window>();
    Window* window = owned.get();
    window->label = config.label;
    window->id = ++last_id;
    window->impl = this;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    window->content = content;
    WebKitUserScript* script = webkit_user_script_new(
        std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string signal =
        "script-message-with-reply-received::" + std::string(kMessageHandler);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), window);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kMessageHandler).c_str(), nullptr);
    const std::string drag_signal = "script-message-received::" + std::string(kDragHandler);
    g_signal_connect(content, drag_signal.c_str(), G_CALLBACK(on_drag_message), window);
    webkit_user_content_manager_register_script_message_handler(content,
                                                                std::string(kDragHandler).c_str());

    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                     content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(window->view, "create", G_CALLBACK(on_create_view), window);
    gtk_drag_dest_unset(GTK_WIDGET(window->view));  // a dropped file never navigates

    window->window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window->window, config.title.c_str());
    gtk_window_set_default_size(window->window, config.width, config.height);
    if (config.resizable) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
      gtk_widget_set_size_request(GTK_WIDGET(window->view), config.width, config.height);
      gtk_window_set_resizable(window->window, FALSE);
    }
    gtk_window_set_decorated(window->window, config.decorated ? TRUE : FALSE);
    gtk_window_set_keep_above(window->window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window->window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window->window, config.skip_taskbar ? TRUE : FALSE);
    if (config.transparent) {
      // The page draws its own rounded frame; outside it the window shows what lies below.
      GtkWidget* widget = GTK_WIDGET(window->window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
        gtk_widget_set_visual(widget, visual);
      }
      gtk_widget_set_app_paintable(widget, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(window->view, &clear);
    }
    if (config.centered) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroyed), window);

    webkit_web_view_load_uri(window->view,
                             (std::string(shell::kAppOrigin) + "/" + config.page).c_str());
    windows.push_back(std::move(owned));
    if (config.visible) gtk_widget_show(GTK_WIDGET(window->window));
    if (config.focused) {
      gtk_window_present(window->window);
      gtk_widget_grab_focus(GTK_WIDGET(window->view));
    }
    return window;
  }

  // A press in a page's drag region moves its window (frameless windows have no title bar).
  static void on_drag_message(WebKitUserContentManager*, JSCValue*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(window->view);
    if (uri == nullptr || !shell::is_app_uri(uri)) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window->window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window->window, 1, x, y, GDK_CURRENT_TIME);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (!impl->launched && !g_application_command_line_get_is_remote(command_line)) {
      impl->launched = true;
      set_default_icons();
      (void)impl->create_window(impl->context->main_window);
      if (impl->hooks.on_first_launch) impl->hooks.on_first_launch();
    } else if (impl->hooks.on_second_launch) {
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].starts_with(kHandedOverMark)) args[i].erase(0, kHandedOverMark.size());
      }
      impl->hooks.on_second_launch(std::move(args));
    }
    return 0;
  }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
}

GtkShell::~GtkShell() {
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->app) g_object_unref(impl_->app);
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::claim_instance(
    const std::string& identifier, int argc, char** argv) {
  // GtkApplication starts GTK as soon as it is registered as the first instance, and GTK ends
  // the process when it finds no display. So the display is opened first; without one a plain
  // GApplication makes the claim: a later launch still hands over, a first one fails here.
  const bool display = gtk_init_check(nullptr, nullptr);
  GApplication* app =
      display ? G_APPLICATION(
                    gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE))
              : g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  // Without a session bus this still succeeds, as a lone instance.
  if (!g_application_register(app, nullptr, &error)) {
    base::log_warn(base::kLogApp, "单实例注册失败：" + take_error(error));
  }
  if (g_application_get_is_remote(app)) {
    std::vector<std::string> marked{argc > 0 ? argv[0] : "tolvdl"};
    for (int i = 1; i < argc; ++i) marked.push_back(std::string(kHandedOverMark) + argv[i]);
    std::vector<char*> handed;
    for (std::string& arg : marked) handed.push_back(arg.data());
    handed.push_back(nullptr);
    // Hands the launch over; whatever GApplication answers, this process only has to exit.
    g_application_run(app, static_cast<int>(handed.size()) - 1, handed.data());
    g_object_unref(app);
    return nullptr;
  }
  if (!display) {
    g_object_unref(app);
    const auto named = [](const char* variable) {
      const char* value = std::getenv(variable);
      return std::string(variable) + "=" + (value ? value : "（未设置）");
    };
    return std::unexpected("无法打开图形显示：" + named("WAYLAND_DISPLAY") + "，" +
                           named("DISPLAY"));
  }
  auto impl = std::make_unique<Impl>();
  impl->app = GTK_APPLICATION(app);
  impl->argc = argc;
  impl->argv = argv;
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(const shell::AppContext& context, const ShellOptions& options, ShellHooks hooks) {
  impl_->context = &context;
  impl_->hooks = std::move(hooks);
  const std::string data_dir = (options.webview_dir / "data").string();
  const std::string cache_dir = (options.webview_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_app_scheme(impl_->web_context, *context.assets);
  impl_->automation = options.automation;
  if (options.automation) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started",
                     G_CALLBACK(Impl::on_automation_started), impl_.get());
  }

  g_signal_connect(impl_->app, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  // The program's own arguments were read before; GApplication gets none to act on.
  const int status =
      g_application_run(G_APPLICATION(impl_->app), impl_->argc > 0 ? 1 : 0, impl_->argv);
  return impl_->exit_code != 0 ? impl_->exit_code : status;
}

std::expected<void, std::string> GtkShell::emit(std::string_view event,
                                                const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return std::unexpected("事件名无效：" + std::string(event));
  auto name = std::string(event);
  auto text = dump(payload);
  impl_->post([impl = impl_.get(), name = std::move(name), text = std::move(text)] {
    for (const auto& window : impl->windows) {
      if (window->closing) continue;
      GVariantBuilder arguments;
      g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
      webkit_web_view_call_async_javascript_function(
          window->view, kDeliverEvent.data(), static_cast<gssize>(kDeliverEvent.size()),
          g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return {};
}

void GtkShell::run_on_main(std::function<void()> task) {
  impl_->post(std::move(task));
}

std::expected<base::WindowId, std::string> GtkShell::create_window(
    const base::WindowConfig& config) {
  auto created = impl_->create_window(config);
  if (!created) return std::unexpected(created.error());
  return (*created)->id;
}

bool GtkShell::window_exists(std::string_view label) {
  return impl_->find(label) != nullptr;
}

bool GtkShell::show_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_widget_show(GTK_WIDGET(window->window));
  return true;
}

bool GtkShell::unminimize_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_window_deiconify(window->window);
  return true;
}

bool GtkShell::focus_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_window_present(window->window);
  return true;
}

bool GtkShell::close_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  // The label is free at once, so that a window of the same label can follow in the same turn.
  // The destruction waits for the loop: the caller may be inside this window's own signal.
  // (gtk_window_close would wait as well, and does nothing for a window never shown.)
  window->closing = true;
  gtk_widget_hide(GTK_WIDGET(window->window));
  g_idle_add_full(G_PRIORITY_DEFAULT, Impl::destroy_idle, g_object_ref(window->window),
                  g_object_unref);
  return true;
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
  impl_->post([impl = impl_.get(), title = std::move(title), start = std::move(start),
               done = std::move(done)]() mutable {
    Window* main = impl->find(base::kMainWindow);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), main ? main->window : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
    auto* callback = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
          auto* callback =
              static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
          std::optional<std::filesystem::path> folder;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
              folder = std::filesystem::path(name);
              g_free(name);
            }
          }
          (*callback)(std::move(folder));
          delete callback;
          g_object_unref(native);
        }),
        callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));  // modal for its parent, no nested loop
  });
}

void GtkShell::exit(int code) {
  impl_->post([impl = impl_.get(), code] {
    impl->exit_code = code;
    g_application_quit(G_APPLICATION(impl->app));
  });
}

}  // namespace tolvdl::shell
