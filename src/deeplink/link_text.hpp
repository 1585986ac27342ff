#pragma once
// How links of the program's URL scheme are recognised and written to the log.
#include <string>
#include <string_view>

namespace tolvdl::deeplink {

inline constexpr std::string_view kScheme = "quorveldl";
inline constexpr std::string_view kLinkPrefix = "quorveldl://";

// The link up to its first "?", so that no code or token reaches a log.
std::string url_before_query(std::string_view link);

}  // namespace tolvdl::deeplink
