#pragma once
// The one logger of the process: every record goes whole, as one line, to standard output and to
// each configured log file. A file is kept under a size limit by starting it afresh.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::base {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t kLogFileLimit = 40'000;

// Module targets of the program's own records.
inline constexpr std::string_view kLogApp = "tolvdl_lib";
inline constexpr std::string_view kLogApi = "tolvdl_lib::api";
inline constexpr std::string_view kLogCommands = "tolvdl_lib::commands";
inline constexpr std::string_view kLogContract = "tolvdl_lib::contract";
inline constexpr std::string_view kLogDeeplink = "tolvdl_lib::deeplink";
inline constexpr std::string_view kLogDownload = "tolvdl_lib::download";
inline constexpr std::string_view kLogProtocol = "tolvdl_lib::protocol";
inline constexpr std::string_view kLogStore = "tolvdl_lib::store";
inline constexpr std::string_view kLogAndroidUpdate = "tolvdl_lib::android_update";

struct LogConfig {
  bool to_stdout = true;
  std::vector<std::filesystem::path> files;  // created with their folders when missing
  std::size_t file_limit = kLogFileLimit;
  LogLevel minimum = LogLevel::Info;
};

std::string_view log_level_name(LogLevel level) noexcept;

// "[2026-12-17][06:07:34][target][LEVEL] message", UTC, without the line break. Control
// characters in target and message are escaped so that one record stays one line: "\n", "\r",
// "\t", any other as "\u{1b}" (two lowercase hex digits). Backslash and UTF-8 pass unchanged.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message) noexcept;

// Installs the process-wide logger, replacing an earlier one. Fails with a text when a log file
// or its folder cannot be created or opened; the earlier logger then stays.
std::expected<void, std::string> init_logger(const LogConfig& config);

// Closes the files of the installed logger; records are dropped until the next init_logger.
void shutdown_logger() noexcept;

bool log_enabled(LogLevel level) noexcept;
void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept;

inline void log_error(std::string_view target, std::string_view message) noexcept {
  log_record(LogLevel::Error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) noexcept {
  log_record(LogLevel::Warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) noexcept {
  log_record(LogLevel::Info, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) noexcept {
  log_record(LogLevel::Debug, target, message);
}
inline void log_trace(std::string_view target, std::string_view message) noexcept {
  log_record(LogLevel::Trace, target, message);
}

}  // namespace tolvdl::base
