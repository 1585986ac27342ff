#pragma once
// How links of the program's URL scheme are recognised and written to the log.
#include <string>
#include <string_view>

namespace tolvdl::deeplink {

inline constexpr std::string_view kScheme = "quorveldl";
inline constexpr std::string_view kLinkPrefix = "quorveldl://";

// A link (or a part of one) as logs may show it: without a user part before "@", and up to its
// first "?", "&", "=" or "#", written as such or as a percent escape, so that no code or token
// reaches them, whatever shape the link has.
std::string link_for_log(std::string_view link);

// The host of a link as a notice names the operation: an operation is one word, so the host is
// shown up to and with the first sign that cannot be part of one ("&", "=", ";", "%26", …),
// then "…" for whatever follows, which may be a code or token. Letters, digits, "-._~",
// controls and non-ASCII characters (both written as percent escapes) are shown as they are.
std::string operation_for_notice(std::string_view host);

// A bind code or launch token as it may appear in a log: more than four characters give their
// first four, then "****（<count> 位）"; four or fewer give one "*" per character, at least one.
// Characters are code points; bytes that are not UTF-8 count as U+FFFD each.
std::string mask_secret(std::string_view secret);

}  // namespace tolvdl::deeplink
