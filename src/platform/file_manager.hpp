#pragma once
// The desktop's file manager, reached over the session bus. Kept free of GTK so that the core and
// its tests can use it.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvdl::platform {

inline constexpr int kShowItemsTimeoutMs = 2000;

// The file: URI of an absolute path, percent-encoded; fails for a relative path.
std::expected<std::string, std::string> file_uri(const std::filesystem::path& path);

// Asks org.freedesktop.FileManager1 on the session bus to show the file selected. Fails when
// there is no bus, no such service, or it answers with an error.
std::expected<void, std::string> show_items(const std::filesystem::path& file,
                                            int timeout_ms = kShowItemsTimeoutMs);

using UriOpener = std::function<std::expected<void, std::string>(const std::string& uri)>;

// show_items; when that fails, opens the folder that holds the file with `open_uri`.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file,
                                                        const UriOpener& open_uri);

}  // namespace tolvdl::platform
