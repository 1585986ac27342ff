#pragma once
// The update script: a POSIX sh script that outlives the program, replaces its executable with
// the package and starts the new one, or leaves a failure marker and starts the old one again.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_folders.hpp"

namespace tolvdl::update {

inline constexpr std::string_view kFailureMarkerName = "quorvel-dl-update-failed.txt";
inline constexpr std::string_view kScriptShell = "/bin/sh";

// The script's waits; tests shorten them.
struct ScriptTimings {
  int wait_checks = 60;  // looks for the old process, one pause apart
  std::chrono::milliseconds wait_pause{500};
  std::chrono::milliseconds settle{400};  // after the old process is gone
  int replace_tries = 10;
  std::chrono::milliseconds replace_pause{800};  // after every failed try
};

struct ScriptInputs {
  std::filesystem::path target;   // the executable to replace
  std::filesystem::path package;  // the verified new executable
  pid_t process_id = 0;           // the process to wait for
  std::filesystem::path marker;   // the failure marker
  std::filesystem::path script;   // the script's own path, deleted at its end
};

// The path as one sh word: single quotes, each ' written as '\'', bytes unchanged. A path with
// a line break is refused: a line of the script must stay one line.
std::expected<std::string, std::string> quote_sh(const std::filesystem::path& path);

// The whole script text. The replacement is written to "<target>.update-new" beside the target
// and renamed over it, so that the target is never seen half written.
std::expected<std::string, std::string> update_script_text(const ScriptInputs& inputs,
                                                           const ScriptTimings& timings = {});

// "<dir>/quorvel-dl-update-<pid>.sh".
std::filesystem::path script_path(const std::filesystem::path& tmp_dir, pid_t process_id);

// The private temporary folder's failure marker.
std::expected<std::filesystem::path, std::string> update_failure_marker_path(
    const platform::UserFolders& folders);

// Replaces any file at `path` with the text, through an exclusive, no-follow create (0600).
std::expected<void, std::string> write_script_file(const std::filesystem::path& path,
                                                   std::string_view text);

// Starts "/bin/sh <script>" without a search path, in a session of its own, with standard input
// from /dev/null and no descriptor beyond 0-2, and does not wait for it. Returns its pid.
std::expected<pid_t, std::string> spawn_update_script(const std::filesystem::path& script);

// The running program's executable; fails when the file at its path is no longer the running
// program (replaced or removed while it ran), so that an update never writes elsewhere.
std::expected<std::filesystem::path, std::string> current_executable_path();

// The marker's text, trimmed, when it holds any; the marker is deleted once read. Absent when
// there is no marker, it cannot be read, or it is not UTF-8 (then it stays).
std::optional<std::string> take_failure_marker(const std::filesystem::path& marker);

}  // namespace tolvdl::update
