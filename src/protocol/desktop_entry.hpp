#pragma once
// The desktop entry that names this program as the handler of its link scheme. It is written and
// read by the rules of the freedesktop Desktop Entry format (two levels of escaping: the key-file
// string, then the quoted Exec argument), so that a launcher starts the program with the link as
// one argument whatever characters the program's path holds.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvdl::protocol {

inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/quorveldl";
inline constexpr std::string_view kDesktopFileName = "net.tolv.quorveldl.desktop";
inline constexpr std::string_view kDesktopEntryGroup = "Desktop Entry";

// Why the path cannot stand in an Exec line, or nothing when it can. It must be absolute UTF-8
// without "%": GLib checks that the program exists before it expands "%%", so no escaping of a
// "%" gives an entry that GLib starts.
std::optional<std::string> unusable_program_path(std::string_view program);

// The Exec value as a launcher reads it: the program in double quotes with '"', '`', '$' and
// '\' escaped by a backslash, then the link's field code "%u".
std::string exec_value(std::string_view program);

// A value as a key-file string: '\' doubled, line break, tab and carriage return written as
// "\n", "\t", "\r", a leading space as "\s".
std::string key_file_string(std::string_view value);

// The whole desktop file for the program.
std::string desktop_entry_text(std::string_view program);

// The program a launcher would start for the entry (the first Exec argument, unescaped and
// unquoted as GLib does): nothing when the file cannot be read as a key file; the empty text when
// it has no Exec, or one that does not parse.
std::optional<std::string> exec_program(const std::filesystem::path& desktop_file);
std::optional<std::string> exec_program_of_text(std::string_view desktop_file_text);

}  // namespace tolvdl::protocol
