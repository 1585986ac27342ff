#pragma once
// Which keys are down on the keyboard right now, so that a window can tell the keys pressed in
// it from those already held when it took the keyboard.
#include <gtk/gtk.h>

#include <vector>

namespace tolvdl::shell {

// The hardware key codes held down now on the widget's display. Empty where the display cannot
// be asked (Wayland).
std::vector<guint16> keys_down(GtkWidget* widget);

}  // namespace tolvdl::shell
