#include "store/save_dir.hpp"

#include <string>
#include <system_error>

#include "lib/text.hpp"

namespace tolvdl::store {

std::filesystem::path resolve_save_dir(const lib::AppState& state) {
  const Settings settings = lib::settings_snapshot(state);
  if (settings.save_dir && !lib::trim_white_space(*settings.save_dir).empty()) {
    return std::filesystem::path(*settings.save_dir);
  }
  const auto& folders = state.folders;
  const std::filesystem::path base = folders.downloads ? *folders.downloads
                                     : folders.home    ? *folders.home
                                                       : state.data_dir;
  const std::filesystem::path folder = base / std::string(kDefaultSaveFolderName);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

}  // namespace tolvdl::store
