/*
 * Turns the X server's bitmap of pressed keys into a list of hardware key codes in ascending
 * order.
 */
#include "shell/keys_down.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tolvdl::shell {

std::vector<guint16> keys_down(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {};
  char bits[32] = {};
  XQueryKeymap(GDK_DISPLAY_XDISPLAY(display), bits);
  std::vector<guint16> down;
  for (int code = 0; code < 256; ++code) {
    // Code 38 is bit 6 of byte 4.
    if (bits[code / 8] & (1 << (code % 8))) down.push_back(static_cast<guint16>(code));
  }
  return down;
}

}  // namespace tolvdl::shell
