#pragma once
// Where downloads go.
#include <filesystem>
#include <string_view>

#include "store/profile.hpp"

namespace tolvdl::store {

inline constexpr std::string_view kDefaultSaveFolderName = "Quorvel文件下载器";

// The setting when it holds more than white space (as it is, not created); else
// "Quorvel文件下载器" in the user's Downloads folder (else home, else the data folder), created
// with its parents. Never fails.
std::filesystem::path resolve_save_dir(const Profile& profile);

}  // namespace tolvdl::store
