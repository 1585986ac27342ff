#include "shell/windows.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/logger.hpp"
#include "shell/app_uri.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/keys_down.hpp"
#include "shell/main_queue.hpp"
#include "shell/navigation.hpp"
#include "shell/unseen.hpp"

namespace tolvdl::shell {
namespace {

// Refused off the main thread with this text before the operation's name.
constexpr std::string_view kOffMainThread = "不在主线程：";

// A window built visible stays off the screen until its page has loaded (its scripts ran, its
// focus is set) and painted: a key the user presses then meets the page they see, never a
// blank window whose page is still on its way. A page that never gets there still gets its
// window after a while (WindowTimes), showing its placeholder, and the keys typed into it
// wait for the page.
constexpr std::string_view kPaintLate = "页面没有及时画出，窗口先显示：";

// Settles once the page has produced two frames, the first of them its first paint. It runs in
// a script world of the shell's own, which the page can neither see nor tamper with.
constexpr std::string_view kAwaitPaint =
    "return new Promise((resolve) => "
    "requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));";
constexpr const char* kShellWorld = "tolvdl-shell";

// How a paint probe finds its window when it settles: by then the record may be gone.
struct PaintTicket {
  Windows* owner;
  base::WindowId id;
};

// The window no longer waits for its page to appear: no fallback comes.
void stop_awaiting(Window& window) {
  window.awaiting_paint = false;
  if (window.paint_deadline != 0) g_source_remove(window.paint_deadline);
  window.paint_deadline = 0;
}

// The window is going: nothing of its page may reach it any more.
void let_go(Window& window) {
  stop_awaiting(window);
  if (window.paint_probe) g_cancellable_cancel(window.paint_probe.get());
  for (GdkEvent* key : window.early_keys) gdk_event_free(key);
  window.early_keys.clear();
}

// The keys typed before the page was there, in the order typed, through the window's own
// handling as if they came now.
void hand_on_early_keys(Window& window) {
  const std::vector<GdkEvent*> keys = std::exchange(window.early_keys, {});
  for (GdkEvent* key : keys) {
    gtk_main_do_event(key);
    gdk_event_free(key);
  }
}

gboolean destroy_idle(gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(data));
  return G_SOURCE_REMOVE;
}

void apply_config(Window& window, const base::WindowConfig& config) {
  gtk_window_set_title(window.window, config.title.c_str());
  gtk_window_set_default_size(window.window, config.width, config.height);
  if (config.resizable) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  } else {
    // Fixed by hints that the window manager honours, not by GTK's own "not resizable": that
    // sizes the window to the page's natural height, which a page loaded before its window is
    // shown reports as far more than the window's.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = config.width;
    hints.min_height = hints.max_height = config.height;
    gtk_window_set_geometry_hints(
        window.window, nullptr, &hints,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_widget_set_size_request(GTK_WIDGET(window.view), config.width, config.height);
  }
  gtk_window_set_decorated(window.window, config.decorated ? TRUE : FALSE);
  gtk_window_set_keep_above(window.window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window.window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window.window, config.skip_taskbar ? TRUE : FALSE);
  if (config.transparent) {
    // The page draws its own rounded frame; outside it the window shows what lies below.
    GtkWidget* widget = GTK_WIDGET(window.window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window.view, &clear);
  }
  if (config.centered) gtk_window_set_position(window.window, GTK_WIN_POS_CENTER);
  GdkRGBA placeholder{};
  if (!config.background.empty() && gdk_rgba_parse(&placeholder, config.background.c_str())) {
    window.placeholder = placeholder;
  }
}

}  // namespace

void set_default_icons() {
  GList* icons = nullptr;
  for (std::string_view path : {"/32x32.png", "/128x128.png"}) {
    const base::ServedAsset png = base::serve_asset(icon_assets(), path);
    GOwned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const bool loaded =
        png.status == 200 &&
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.body.data()),
                                png.body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr) {
      icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      if (!loaded) gdk_pixbuf_loader_close(loader.get(), nullptr);
      base::log_warn(base::kLogApp, "无法加载窗口图标：" + std::string(path));
    }
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

Windows::Windows(const MainQueue& main, Bridge& bridge) : main_(main), bridge_(bridge) {}

Windows::~Windows() {
  // The windows may outlive this list: no signal of theirs may reach a freed record.
  for (const auto& window : windows_) {
    let_go(*window);
    g_signal_handlers_disconnect_by_data(window->window, window.get());
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    bridge_.disconnect(*window);
  }
}

void Windows::attach(GtkApplication* app, WebKitWebContext* web_context, bool automation,
                     WindowTimes times) {
  app_ = app;
  web_context_ = web_context;
  automation_ = automation;
  times_ = times;
}

Window* Windows::find_open(const std::function<bool(const Window&)>& wanted) const {
  for (const auto& window : windows_) {
    if (!window->closing && wanted(*window)) return window.get();
  }
  return nullptr;
}

Window* Windows::find(std::string_view label) const {
  return find_open([label](const Window& window) { return window.label == label; });
}

Window* Windows::find(base::WindowId id) const {
  return find_open([id](const Window& window) { return window.id == id; });
}

std::vector<Window*> Windows::open_windows() const {
  std::vector<Window*> open;
  for (const auto& window : windows_) {
    if (!window->closing) open.push_back(window.get());
  }
  return open;
}

Window* Windows::find_on_main(std::string_view operation, std::string_view label) {
  if (!main_.require_main_thread(std::string(operation) + "(" + std::string(label) + ")")) {
    return nullptr;
  }
  return find(label);
}

std::expected<base::WindowId, std::string> Windows::create(const base::WindowConfig& config) {
  if (!main_.require_main_thread("create_window(" + config.label + ")")) {
    return std::unexpected(std::string(kOffMainThread) + "create_window");
  }
  if (find(config.label)) return std::unexpected("窗口已存在：" + config.label);
  auto owned = std::make_unique<Window>();
  Window* window = owned.get();
  window->label = config.label;
  window->id = ++last_id_;
  window->owner = this;
  window->bridge = &bridge_;
  window->content = bridge_.connect(*window);

  window->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
      window->content.get(), "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  pin_to_app_scheme(window->view);

  window->window = GTK_WINDOW(gtk_application_window_new(app_));
  apply_config(*window, config);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  gtk_widget_show(GTK_WIDGET(window->view));
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroyed), window);
  g_signal_connect(window->window, "key-press-event", G_CALLBACK(on_key), window);
  g_signal_connect(window->window, "key-release-event", G_CALLBACK(on_key), window);
  g_signal_connect(window->window, "focus-in-event", G_CALLBACK(on_focus_in), window);
  g_signal_connect(window->window, "draw", G_CALLBACK(on_draw), window);
  if (config.visible) {
    window->awaiting_paint = true;
    window->focus_on_reveal = config.focused;
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);
    window->paint_deadline =
        g_timeout_add(static_cast<guint>(times_.paint_deadline.count()), on_paint_deadline, window);
  } else {
    // Shown later by the program, which waits for nothing: its page takes keys as they come.
    window->page_loaded = window->page_painted = true;
  }

  webkit_web_view_load_uri(window->view,
                           (std::string(shell::kAppOrigin) + "/" + config.page).c_str());
  windows_.push_back(std::move(owned));
  return window->id;
}

bool Windows::exists(std::string_view label) {
  return find_on_main("window_exists", label) != nullptr;
}

bool Windows::show(std::string_view label) {
  Window* window = find_on_main("show_window", label);
  if (!window) return false;
  if (window->awaiting_paint) {
    reveal(*window);
  } else {
    gtk_widget_show(GTK_WIDGET(window->window));
  }
  return true;
}

bool Windows::unminimize(std::string_view label) {
  Window* window = find_on_main("unminimize_window", label);
  if (!window) return false;
  gtk_window_deiconify(window->window);
  return true;
}

bool Windows::focus(std::string_view label) {
  Window* window = find_on_main("focus_window", label);
  if (!window) return false;
  if (window->awaiting_paint) {
    window->focus_on_reveal = true;  // presenting it now would show it unpainted
  } else {
    gtk_window_present(window->window);
  }
  return true;
}

bool Windows::close(std::string_view label) {
  Window* window = find_on_main("close_window", label);
  if (!window) return false;
  // The label is free at once, so that a window of the same label can follow in the same turn.
  // The destruction waits for the loop: the caller may be inside this window's own signal.
  // (gtk_window_close would wait as well, and does nothing for a window never shown.)
  window->closing = true;
  let_go(*window);
  gtk_widget_hide(GTK_WIDGET(window->window));
  g_idle_add_full(G_PRIORITY_DEFAULT, destroy_idle, g_object_ref(window->window), g_object_unref);
  return true;
}

// Drops this very record: by then its label may belong to a newer window.
void Windows::on_destroyed(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  let_go(*window);
  // The content manager may outlive the view; no message may reach the freed record.
  window->bridge->disconnect(*window);
  std::erase_if(window->owner->windows_,
                [window](const auto& owned) { return owned.get() == window; });
}

// The page has loaded: the keys typed meanwhile go to it, and the window goes on the screen
// unseen, so that WebKit paints it, and appears once a frame is there.
void Windows::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_FINISHED || window->page_loaded) return;
  window->page_loaded = true;
  hand_on_early_keys(*window);
  if (window->awaiting_paint) {
    gtk_widget_realize(GTK_WIDGET(window->window));
    if (!set_unseen(window->window, true)) {
      reveal(*window);  // it cannot paint unseen here: the page has loaded, that must do
      return;
    }
    gtk_widget_show(GTK_WIDGET(window->window));
  }
  probe_paint(*window);
}

// Shown or not, the window learns when its page has painted: only then does it give up its
// placeholder, or appear.
void Windows::probe_paint(Window& window) {
  window.paint_probe.reset(g_cancellable_new());
  webkit_web_view_call_async_javascript_function(
      window.view, kAwaitPaint.data(), static_cast<gssize>(kAwaitPaint.size()), nullptr,
      kShellWorld, nullptr, window.paint_probe.get(), on_painted,
      new PaintTicket{window.owner, window.id});
}

void Windows::on_painted(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PaintTicket> ticket(static_cast<PaintTicket*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, &error)) {
    g_object_unref(value);
  }
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return;  // the window is gone, its list perhaps too
  // Any other failure is the page's (a script error, a crashed view): it loaded, so it shows.
  Window* window = ticket->owner->find(ticket->id);
  if (!window) return;
  window->page_painted = true;
  if (window->awaiting_paint) {
    reveal(*window);
  } else {
    gtk_widget_queue_draw(GTK_WIDGET(window->window));
  }
}

gboolean Windows::on_paint_deadline(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->paint_deadline = 0;
  base::log_warn(base::kLogApp, std::string(kPaintLate) + window->label);
  reveal(*window);
  return G_SOURCE_REMOVE;
}

// Keys held down from before (a key let go in another window, one still held from the window
// that came before) are not the user's answer to this one.
gboolean Windows::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->held_keys.contains(event->hardware_keycode)) {
    if (event->type == GDK_KEY_RELEASE) window->held_keys.erase(event->hardware_keycode);
    return TRUE;
  }
  if (!window->page_loaded) {
    window->early_keys.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    return TRUE;
  }
  return FALSE;
}

// A held key let go while another window had the keyboard sent its release there: it is held
// no more, and its next press is the user's. (Only dropped, never added: a key down now may
// have been pressed in this window, its press still on its way.)
gboolean Windows::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->held_keys.empty()) return FALSE;
  const std::vector<guint16> down = keys_down(GTK_WIDGET(window->window));
  std::erase_if(window->held_keys, [&down](guint16 code) {
    return std::find(down.begin(), down.end(), code) == down.end();
  });
  return FALSE;
}

// Until its page has painted, the window shows its placeholder, not whatever lay below it.
gboolean Windows::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  const auto* window = static_cast<const Window*>(data);
  if (!window->page_painted && window->placeholder) {
    gdk_cairo_set_source_rgba(cr, &*window->placeholder);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  return FALSE;
}

void Windows::reveal(Window& window) {
  if (!window.awaiting_paint) return;
  stop_awaiting(window);
  // Asked before the window can take a key: what is down now was pressed elsewhere.
  if (window.focus_on_reveal) {
    const std::vector<guint16> down = keys_down(GTK_WIDGET(window.window));
    window.held_keys.insert(down.begin(), down.end());
  }
  gtk_widget_show(GTK_WIDGET(window.window));
  // The keyboard before the shape: from the moment the window can be seen, keys reach its page.
  // (Presenting a window that is not mapped yet would only map it, without the focus.)
  if (window.focus_on_reveal) {
    gtk_window_present(window.window);
    gtk_widget_grab_focus(GTK_WIDGET(window.view));
  }
  // What was drawn while the window had no shape is lost unless a compositor kept it: it
  // appears drawn, and GTK draws it again in its own cycle.
  show_drawn(window.window);
  gtk_widget_queue_draw(GTK_WIDGET(window.window));
}

}  // namespace tolvdl::shell
