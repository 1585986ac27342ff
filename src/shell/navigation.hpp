#pragma once
// What a view may load: our own pages on the app scheme, nothing else, and no windows of the
// page's own making.
#include <webkit2/webkit2.h>

namespace tolvdl::shell {

// The view shows one of our own pages now; only those reach the commands.
bool shows_own_page(WebKitWebView* view);

// Keeps the view on the app scheme: other navigations, new windows and dropped files are
// refused, and the page gets no developer tools or file access.
void pin_to_app_scheme(WebKitWebView* view);

}  // namespace tolvdl::shell
