#include "shell/unseen.hpp"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <initializer_list>

namespace tolvdl::shell {

// Set on the X window itself rather than through GDK: GDK applies a toplevel's shape only after
// it has sent the map, so the window would flash up unshaped, and it clips its own drawing to the
// shape, so nothing of the page would be ready when the shape goes.
bool set_unseen(GtkWindow* window, bool unseen) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr || !GDK_IS_X11_WINDOW(surface) ||
      !gdk_display_supports_shapes(gdk_window_get_display(surface))) {
    return false;
  }
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  const XID id = GDK_WINDOW_XID(surface);
  for (const int kind : {ShapeBounding, ShapeInput}) {
    if (unseen) {
      XShapeCombineRectangles(display, id, kind, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    } else {
      XShapeCombineMask(display, id, kind, 0, 0, None, ShapeSet);
    }
  }
  return true;
}

}  // namespace tolvdl::shell
