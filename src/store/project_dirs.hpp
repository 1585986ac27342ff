#pragma once
// Where the program keeps its per-user data.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_folders.hpp"

namespace tolvdl::store {

inline constexpr std::string_view kAppName = "quorveldl";  // last segment of the identifier

struct ProjectDirs {
  std::filesystem::path data_dir;  // <data home>/tolv/<application>/data
};

// Absent when the user's data or cache folder cannot be named. Creates nothing.
std::optional<ProjectDirs> project_dirs(std::string_view application,
                                        const platform::UserFolders& folders);

// Creates the data folder with its parents; the folder itself is private to the user (0700).
std::expected<void, std::string> create_data_dir(const std::filesystem::path& data_dir);

}  // namespace tolvdl::store
