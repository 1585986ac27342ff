/*
 * Builds the shell's start-up description from compiled-in constants and literals, with the asset
 * table as its one outside input.
 */
#include "shell/app_context.hpp"

#include "base/version.hpp"
#include "platform/user_folders.hpp"

namespace tolvdl::shell {

AppContext generated_context(const base::AssetTable& assets) {
  AppContext context;
  context.product_name = std::string(base::kProductName);
  context.version = std::string(base::kVersion);
  context.identifier = std::string(platform::kAppIdentifier);
  // The window starts hidden, so it stays off screen until something shows it. It opens at 760 by
  // 620 and can shrink by 120 in width and 100 in height before it meets its minimum.
  context.main_window = base::WindowConfig{.label = "main",
                                           .page = "index.html",
                                           .title = std::string(base::kProductName),
                                           .width = 760,
                                           .height = 620,
                                           .min_width = 640,
                                           .min_height = 520,
                                           .centered = true,
                                           .visible = false};
  context.security_policy = std::string(base::kContentSecurityPolicy);
  context.package = PackageInfo{.name = std::string(base::kProductName),
                                .version = std::string(base::kVersion),
                                .authors = "Tolv",
                                .description = "Tolv网盘转存 · 跨平台下载器",
                                .internal_name = "tolvdl"};
  // Only the address is kept, so the table must outlive the returned context and its copies.
  context.assets = &assets;
  return context;
}

}  // namespace tolvdl::shell
