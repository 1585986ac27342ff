#pragma once
// Serves the embedded front end on the app scheme, with its content-security policy.
#include <webkit2/webkit2.h>

#include "base/assets.hpp"
#include "shell/gtk_shell.hpp"

namespace tolvdl::shell {

// What the scheme serves: the table, and a file whose answer is held back (tests only).
struct SchemeSource {
  const base::AssetTable* assets = nullptr;
  HeldAsset held;
};

// Registers the scheme on the context as secure and CORS-enabled, so that pages may fetch
// their own files; the source must outlive the context.
void register_app_scheme(WebKitWebContext* context, const SchemeSource& source);

}  // namespace tolvdl::shell
