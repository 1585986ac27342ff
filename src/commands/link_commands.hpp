#pragma once
// Commands that open something outside the program: a link of the page, the service's web site,
// and the downloads view of the mobile build.
#include <optional>
#include <string>
#include <string_view>

#include "base/shell.hpp"
#include "commands/command.hpp"
#include "store/profile.hpp"

namespace tolvdl::commands {

// Opens the trimmed address with the default browser; only lower-case "http://" and
// "https://" addresses pass. Answers null, or "只支持 http/https 链接" / "打开链接失败: {}".
CommandResult open_url(base::Shell& shell, std::string_view url);

// The service's web site: the base (setting, else the default) without its trailing "/api"
// endings, then without its trailing "/".
std::string web_site_address(const std::optional<std::string>& api_base);

// Opens web_site_address of the current settings. Answers null, or "只支持 http/https 链接"
// (the base is hand-editable) / "打开浏览器失败: {}".
CommandResult open_web(base::Shell& shell, const store::Profile& profile);

// Only the mobile build has a downloads view of its own: always "当前平台不支持".
CommandResult open_downloads();

}  // namespace tolvdl::commands
