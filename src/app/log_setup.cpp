/*
 * Chooses the log outputs from the user's folders and only names the files, without creating any
 * folder.
 */
#include "app/log_setup.hpp"

#include <string>

#include "base/version.hpp"
#include "store/project_dirs.hpp"

namespace tolvdl::app {
namespace fs = std::filesystem;

fs::path program_log_dir(const platform::UserFolders& folders) {
  if (auto dirs = store::project_dirs(store::kAppName, folders)) return dirs->data_dir / "logs";
  return fs::path("logs") / "logs";
}

base::LogConfig logger_config(const platform::UserFolders& folders) {
  base::LogConfig config;
  config.to_stdout = true;
  if (auto shell_logs = platform::shell_log_dir(folders)) {
    // Without a shell log folder this entry is skipped, and the program's own log becomes the
    // first and only file.
    config.files.push_back(*shell_logs / (std::string(base::kProductName) + ".log"));
  }
  config.files.push_back(program_log_dir(folders) / "tolvdl.log");
  return config;
}

}  // namespace tolvdl::app
