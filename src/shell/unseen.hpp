#pragma once
// A window on the screen that nobody can see or point at yet: WebKit paints only in a mapped
// view, and a window should appear with its page already painted.
#include <gtk/gtk.h>

namespace tolvdl::shell {

// Gives the realized window an empty shape (unseen) or its whole area back. False where the
// display has no such shapes (Wayland): the window cannot be held unseen there.
bool set_unseen(GtkWindow* window, bool unseen);

// Gives an unseen window its area back already drawn: no other client (a screen grab, the screen
// itself without a compositor) ever finds it shown but not yet drawn. False where the window
// cannot be held unseen.
bool show_drawn(GtkWindow* window);

}  // namespace tolvdl::shell
