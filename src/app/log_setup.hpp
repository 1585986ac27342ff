#pragma once
// Where the process logs: standard output, the shell's own log folder and the program's log file
// in the data folder.
#include <filesystem>

#include "base/logger.hpp"
#include "platform/user_folders.hpp"

namespace tolvdl::app {

// <data folder>/logs, or ./logs/logs when no data folder can be named.
std::filesystem::path program_log_dir(const platform::UserFolders& folders);

// The three outputs; the shell's file is left out when no state folder can be named.
base::LogConfig logger_config(const platform::UserFolders& folders);

}  // namespace tolvdl::app
