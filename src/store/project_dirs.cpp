/*
 * Builds the data folder's path from the user's folders and creates it as a separate step, so
 * asking for the path leaves the disk alone.
 */
#include "store/project_dirs.hpp"

#include <string>

namespace tolvdl::store {

std::optional<ProjectDirs> project_dirs(std::string_view application,
                                        const platform::UserFolders& folders) {
  // The cache folder only decides whether there is an answer; no path is built from it.
  if (!folders.data_home || !folders.cache_home) return std::nullopt;
  return ProjectDirs{*folders.data_home / "tolv" / std::string(application) / "data"};
}

std::expected<void, std::string> create_data_dir(const std::filesystem::path& data_dir) {
  return platform::ensure_private_dir(data_dir, 0700);
}

}  // namespace tolvdl::store
