#pragma once
// How links of the program's URL scheme are recognised and written to the log.
#include <string>
#include <string_view>

namespace tolvdl::deeplink {

inline constexpr std::string_view kScheme = "quorveldl";
inline constexpr std::string_view kLinkPrefix = "quorveldl://";

// The link up to its first "?", so that no code or token reaches a log.
std::string url_before_query(std::string_view link);

// A bind code or launch token as it may appear in a log: more than four characters give their
// first four, then "****（<count> 位）"; four or fewer give one "*" per character, at least one.
// Characters are code points; bytes that are not UTF-8 count as U+FFFD each.
std::string mask_secret(std::string_view secret);

}  // namespace tolvdl::deeplink
