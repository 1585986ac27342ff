#pragma once
// A window on the screen that nobody can see or point at yet: WebKit paints only in a mapped
// view, and a window should appear with its page already painted.
#include <gtk/gtk.h>

namespace tolvdl::shell {

// Gives the realized window an empty shape (unseen) or its whole area back. False where the
// display has no such shapes (Wayland): the window cannot be held unseen there.
bool set_unseen(GtkWindow* window, bool unseen);

}  // namespace tolvdl::shell
