#pragma once
// Small whole-file operations with the operating system's error text on failure.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvdl::base {

// The bytes of an open file from where it stands to its end.
std::expected<std::string, std::string> read_all(int fd);
// Writes all of the bytes to an open file, however many writes that takes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// The file's bytes; fails on a missing file, a folder or a read error.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file with the mode (also applied to an existing file), writes the
// bytes and flushes them to the disk before returning.
std::expected<void, std::string> write_file_synced(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode);

// Flushes a folder's entries (a rename in it) to the disk; failures are of no consequence.
void sync_dir(const std::filesystem::path& dir);

}  // namespace tolvdl::base
