#pragma once
// The shell's windows by label: each a GTK window holding one web view with the bridge, built
// from a window configuration, found, shown, focused and closed on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/shell.hpp"
#include "shell/app_context.hpp"
#include "shell/g_owned.hpp"
#include "shell/gtk_shell.hpp"

namespace tolvdl::shell {

class Bridge;
class MainQueue;
class Windows;

struct Window {
  std::string label;
  base::WindowId id = 0;
  // Both belong to GTK's widget tree; this record goes when the window is destroyed.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Held here as well: the view may let go of it before the window's destroy signal comes.
  GOwned<WebKitUserContentManager> content;
  Windows* owner = nullptr;
  Bridge* bridge = nullptr;  // answers this window's page
  bool closing = false;      // closed: its label is free, it only waits to be destroyed
  // Built visible, not yet on screen: it appears once its page has painted (or at a deadline).
  bool awaiting_paint = false;
  bool focus_on_reveal = false;
  guint paint_deadline = 0;  // the fallback's source
  GOwned<GCancellable> paint_probe;
  bool page_painted = false;
  // Until its page has loaded, keys typed into the window wait here, in order (owned copies).
  bool page_loaded = false;
  std::vector<GdkEvent*> early_keys;
  // Keys already down when the window took the keyboard: they were not pressed in it, so
  // neither they nor their repeats reach its page, until they are let go (seen here, or found
  // up when the window takes the keyboard back).
  std::set<guint16> held_keys;
  // What the window shows where its page has not painted yet.
  std::optional<GdkRGBA> placeholder;
};

// The compiled-in icons as the default icon of every window; a failure only costs the icon.
void set_default_icons();

class Windows {
 public:
  Windows(const MainQueue& main, Bridge& bridge);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // What every later window is built with; once, before the first window.
  void attach(GtkApplication* app, WebKitWebContext* web_context, bool automation,
              WindowTimes times = {});

  // The operations below are refused off the main thread (false, or an error text) and log it.
  std::expected<base::WindowId, std::string> create(const base::WindowConfig& config);
  bool exists(std::string_view label);
  bool show(std::string_view label);
  bool unminimize(std::string_view label);
  bool focus(std::string_view label);
  // The label is free at once; the window goes in a later turn of the loop.
  bool close(std::string_view label);

  // The open window holding the label, or null. Main thread only.
  Window* find(std::string_view label) const;
  // The window of that identity while it is open, or null. Main thread only.
  Window* find(base::WindowId id) const;
  // Every window not closed, in the order they were built. Main thread only.
  std::vector<Window*> open_windows() const;

 private:
  Window* find_open(const std::function<bool(const Window&)>& wanted) const;
  Window* find_on_main(std::string_view operation, std::string_view label);
  static void on_destroyed(GtkWidget* widget, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_painted(GObject* view, GAsyncResult* result, gpointer data);
  static gboolean on_paint_deadline(gpointer data);
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data);
  static gboolean on_focus_in(GtkWidget* widget, GdkEventFocus* event, gpointer data);
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data);
  static void probe_paint(Window& window);
  static void reveal(Window& window);

  const MainQueue& main_;
  Bridge& bridge_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool automation_ = false;
  WindowTimes times_;
  // Every window until its destruction, closing ones included; a label may be held by a closing
  // window and a new one at the same time.
  std::vector<std::unique_ptr<Window>> windows_;
  base::WindowId last_id_ = 0;
};

}  // namespace tolvdl::shell
