#pragma once
// The user's default applications in mimeapps.list. Edits change only the lines of one type in
// the "[Default Applications]" group and keep every other line byte for byte, so that a file the
// user or the desktop keeps stays theirs. Reading goes through GLib's key-file reader, as the
// launchers read it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvdl::protocol {

inline constexpr std::string_view kMimeappsFileName = "mimeapps.list";
inline constexpr std::string_view kDefaultsGroup = "Default Applications";

// The text with "<mime_type>=<desktop_id>" as the type's only default: the line takes the place
// of the type's first line in the first defaults group, every other line of the type in a
// defaults group goes; without a defaults group one is added at the end.
std::string with_default_application(std::string_view text, std::string_view mime_type,
                                     std::string_view desktop_id);

// The text without desktop_id among the type's defaults; a line that lists nothing else goes.
// Nothing when no defaults line of the type lists it (the file need not be written).
std::optional<std::string> without_default_application(std::string_view text,
                                                       std::string_view mime_type,
                                                       std::string_view desktop_id);

// The first application the file names as the type's default; nothing when the file cannot be
// read or parsed, or names none.
std::optional<std::string> default_application(const std::filesystem::path& mimeapps_list,
                                               std::string_view mime_type);

}  // namespace tolvdl::protocol
