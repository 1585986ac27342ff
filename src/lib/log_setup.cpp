/*
 * Chooses the log outputs from the user's folders, falling back to a path relative to the working
 * directory.
 */
#include "lib/log_setup.hpp"

#include <string>

#include "store/project_dirs.hpp"

namespace tolvdl::lib {
namespace fs = std::filesystem;

fs::path program_log_dir(const platform::UserFolders& folders) {
  if (auto dirs = store::project_dirs(store::kAppName, folders)) return dirs->data_dir / "logs";
  return fs::path("logs") / "logs";
}

LogConfig logger_config(const platform::UserFolders& folders) {
  LogConfig config;
  config.to_stdout = true;
  // Without a shell log folder the list holds just the program's own file, so its position in the
  // list varies.
  if (auto shell_logs = platform::shell_log_dir(folders)) {
    config.files.push_back(*shell_logs / (std::string(kProductName) + ".log"));
  }
  config.files.push_back(program_log_dir(folders) / "tolvdl.log");
  return config;
}

}  // namespace tolvdl::lib
