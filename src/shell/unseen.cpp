#include "shell/unseen.hpp"

#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <initializer_list>

namespace tolvdl::shell {

// Set on the X window itself rather than through GDK: GDK applies a toplevel's shape only after
// it has sent the map, so the window would flash up unshaped, and it clips its own drawing to the
// shape, so nothing of the page would be ready when the shape goes.
namespace {

GdkWindow* shapeable(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr || !GDK_IS_X11_WINDOW(surface) ||
      !gdk_display_supports_shapes(gdk_window_get_display(surface))) {
    return nullptr;
  }
  return surface;
}

void shape(GdkWindow* surface, bool unseen) {
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  const XID id = GDK_WINDOW_XID(surface);
  for (const int kind : {ShapeBounding, ShapeInput}) {
    if (unseen) {
      XShapeCombineRectangles(display, id, kind, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    } else {
      XShapeCombineMask(display, id, kind, 0, 0, None, ShapeSet);
    }
  }
}

}  // namespace

bool set_unseen(GtkWindow* window, bool unseen) {
  GdkWindow* surface = shapeable(window);
  if (surface == nullptr) return false;
  shape(surface, unseen);
  return true;
}

// The window's content is drawn first into a pixmap that becomes its background: the server
// paints the uncovered window with it in the same request that takes the shape away, so there
// is no moment in which the window is shown and not drawn. (Drawn through GDK instead, it would
// reach the screen only at GTK's next frame, or in pieces after the shape.)
bool show_drawn(GtkWindow* window) {
  GdkWindow* surface = shapeable(window);
  if (surface == nullptr) return false;
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  const XID id = GDK_WINDOW_XID(surface);
  GdkVisual* visual = gdk_window_get_visual(surface);
  const int scale = gdk_window_get_scale_factor(surface);
  const int width = gdk_window_get_width(surface) * scale;
  const int height = gdk_window_get_height(surface) * scale;
  Pixmap pixmap = None;
  if (width > 0 && height > 0) {
    pixmap = XCreatePixmap(display, id, width, height, gdk_visual_get_depth(visual));
    cairo_surface_t* target =
        cairo_xlib_surface_create(display, pixmap, GDK_VISUAL_XVISUAL(visual), width, height);
    cairo_surface_set_device_scale(target, scale, scale);
    cairo_t* cr = cairo_create(target);
    gtk_widget_draw(GTK_WIDGET(window), cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    XSetWindowBackgroundPixmap(display, id, pixmap);
  }
  shape(surface, false);
  if (pixmap != None) {
    // GTK draws the window itself from now on; a background left behind would show stale
    // content wherever the window is uncovered later.
    XSetWindowBackgroundPixmap(display, id, None);
    XFreePixmap(display, pixmap);
  }
  XFlush(display);
  return true;
}

}  // namespace tolvdl::shell
