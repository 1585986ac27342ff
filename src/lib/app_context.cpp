/*
 * Assembles the application's description from compiled-in constants: names, version, main window,
 * security policy and package data. Strings are copied into the returned context, while the asset
 * table is only pointed to.
 */
#include "lib/app_context.hpp"

#include "lib/log_setup.hpp"
#include "platform/user_folders.hpp"

namespace tolvdl::lib {

// The caller must keep `assets` alive for as long as the context is used.
AppContext generated_context(const AssetTable& assets) {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(platform::kAppIdentifier);
  // Fields left out here keep the defaults of WindowConfig, so the window is resizable and
  // decorated. It starts hidden and has to be shown explicitly.
  context.main_window = WindowConfig{.label = "main",
                                     .page = "index.html",
                                     .title = std::string(kProductName),
                                     .width = 760,
                                     .height = 620,
                                     .min_width = 640,
                                     .min_height = 520,
                                     .centered = true,
                                     .visible = false};
  context.security_policy = std::string(kContentSecurityPolicy);
  context.package = PackageInfo{.name = std::string(kProductName),
                                .version = std::string(kVersion),
                                .authors = "Tolv",
                                .description = "Tolv网盘转存 · 跨平台下载器",
                                .internal_name = "tolvdl"};
  context.assets = &assets;
  return context;
}

}  // namespace tolvdl::lib
