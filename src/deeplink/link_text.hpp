#pragma once
// How links of the program's URL scheme are recognised and written to the log.
#include <string>
#include <string_view>

namespace tolvdl::deeplink {

inline constexpr std::string_view kScheme = "quorveldl";
inline constexpr std::string_view kLinkPrefix = "quorveldl://";

// A link (or a part of one) as logs and notices may show it: up to its first "?", "&" or "#",
// so that no code or token reaches them, whatever shape the link has.
std::string link_for_log(std::string_view link);

// A bind code or launch token as it may appear in a log: more than four characters give their
// first four, then "****（<count> 位）"; four or fewer give one "*" per character, at least one.
// Characters are code points; bytes that are not UTF-8 count as U+FFFD each.
std::string mask_secret(std::string_view secret);

}  // namespace tolvdl::deeplink
