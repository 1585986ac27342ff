#pragma once
// Serves the embedded front end on the app scheme, with its content-security policy.
#include <webkit2/webkit2.h>

#include "base/assets.hpp"

namespace tolvdl::shell {

// Registers the scheme on the context as secure and CORS-enabled, so that pages may fetch
// their own files; the table must outlive the context.
void register_app_scheme(WebKitWebContext* context, const base::AssetTable& assets);

}  // namespace tolvdl::shell
