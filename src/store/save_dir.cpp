/*
 * Picks the download folder from a snapshot of the settings, falling back to a named folder below
 * the first base the profile offers.
 */
#include "store/save_dir.hpp"

#include <string>
#include <system_error>

#include "base/text.hpp"

namespace tolvdl::store {

std::filesystem::path resolve_save_dir(const Profile& profile) {
  const Settings settings = profile.settings.snapshot();
  // Trimming serves the test only: the path returned keeps any white space around it.
  if (settings.save_dir && !base::trim_white_space(*settings.save_dir).empty()) {
    return std::filesystem::path(*settings.save_dir);
  }
  const auto& folders = profile.folders;
  const std::filesystem::path base = folders.downloads ? *folders.downloads
                                     : folders.home    ? *folders.home
                                                       : profile.data_dir;
  const std::filesystem::path folder = base / std::string(kDefaultSaveFolderName);
  // A failed creation is dropped, so the returned folder may not exist.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

}  // namespace tolvdl::store
