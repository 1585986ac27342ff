#include "commands/link_commands.hpp"

#include "api/api_client.hpp"
#include "base/text.hpp"

namespace tolvdl::commands {
namespace {

constexpr std::string_view kOnlyHttp = "只支持 http/https 链接";
constexpr std::string_view kOpenLinkFailed = "打开链接失败: {}";
constexpr std::string_view kOpenBrowserFailed = "打开浏览器失败: {}";
constexpr std::string_view kUnsupportedPlatform = "当前平台不支持";

// Byte for byte, so an upper-case scheme does not pass.
bool is_web_address(std::string_view address) {
  return address.starts_with("https://") || address.starts_with("http://");
}

}  // namespace

CommandResult open_url(base::Shell& shell, std::string_view url) {
  // The trim decodes UTF-8; bytes that are not UTF-8 are no link anyway.
  if (!base::is_valid_utf8(url)) return reject(kOnlyHttp);
  const std::string_view address = base::trim_white_space(url);
  if (!is_web_address(address)) return reject(kOnlyHttp);
  if (auto opened = shell.open_uri(std::string(address)); !opened) {
    return reject(base::fill(kOpenLinkFailed, {opened.error()}));
  }
  return nullptr;
}

std::string web_site_address(const std::optional<std::string>& api_base) {
  // "/api" endings go before the "/": a base ending in "/api/" keeps its "/api".
  std::string address = api::web_origin(api_base ? *api_base : api::kDefaultApiBase);
  while (address.ends_with('/')) address.pop_back();
  return address;
}

CommandResult open_web(base::Shell& shell, const store::Profile& profile) {
  const std::string address = web_site_address(profile.settings.snapshot().api_base);
  // api_base is hand-editable in settings.json; it must not open a file: or other URI.
  if (!is_web_address(address)) return reject(kOnlyHttp);
  if (auto opened = shell.open_uri(address); !opened) {
    return reject(base::fill(kOpenBrowserFailed, {opened.error()}));
  }
  return nullptr;
}

CommandResult open_downloads() {
  return reject(kUnsupportedPlatform);
}

}  // namespace tolvdl::commands
