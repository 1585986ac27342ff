#pragma once
// WebDriver automation of the program's own windows, when start-up allows it.
#include <webkit2/webkit2.h>

namespace tolvdl::shell {

class Windows;

// Lets a WebDriver session drive the context; its browsing context is window "main" of
// `windows`, which must outlive the context.
void allow_automation(WebKitWebContext* context, Windows& windows);

}  // namespace tolvdl::shell
