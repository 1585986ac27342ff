#pragma once
// Where the process logs: standard output, the shell's own log folder and the program's log file
// in the data folder.
#include <filesystem>

#include "lib/logger.hpp"
#include "platform/user_folders.hpp"

namespace tolvdl::lib {

inline constexpr std::string_view kProductName = "Quorvel文件下载器";

// <data folder>/logs, or ./logs/logs when no data folder can be named.
std::filesystem::path program_log_dir(const platform::UserFolders& folders);

// The three outputs; the shell's file is left out when no state folder can be named.
LogConfig logger_config(const platform::UserFolders& folders);

}  // namespace tolvdl::lib
