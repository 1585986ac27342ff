#pragma once
// The per-user folders of the freedesktop layout, read once from the environment and passed
// explicitly from then on, so that tests can point a whole run at a temporary home.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvdl::platform {

inline constexpr std::string_view kAppIdentifier = "net.tolv.quorveldl";

// Each folder is absent when the environment cannot name it.
struct UserFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> data_home;    // XDG_DATA_HOME or ~/.local/share
  std::optional<std::filesystem::path> config_home;  // XDG_CONFIG_HOME or ~/.config
  std::optional<std::filesystem::path> cache_home;   // XDG_CACHE_HOME or ~/.cache
  std::optional<std::filesystem::path> state_home;   // XDG_STATE_HOME or ~/.local/state
  std::optional<std::filesystem::path> downloads;    // the XDG user folder DOWNLOAD
};

// Reads HOME (else the password database) and the XDG variables; a relative XDG value is
// ignored as the freedesktop rules require.
UserFolders user_folders_from_environment();

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The same rules over a given home and variable lookup; the downloads folder stays absent
// (it comes from the user-dirs configuration, which only the environment reader consults).
UserFolders user_folders_for(std::optional<std::filesystem::path> home, const EnvLookup& lookup);

// <cache_home>/<identifier>: the shell's per-application cache folder.
std::optional<std::filesystem::path> app_cache_dir(const UserFolders& folders);
// <state_home>/<identifier>/logs: the shell's own log folder.
std::optional<std::filesystem::path> shell_log_dir(const UserFolders& folders);
// <config_home>/<identifier>: where the token key lives, apart from the settings.
std::optional<std::filesystem::path> app_config_dir(const UserFolders& folders);

// <cache_home>/<identifier>/tmp: the program's own temporary folder (update scripts and their
// failure marker), never the shared /tmp. Created 0700 and checked to be ours.
std::expected<std::filesystem::path, std::string> private_tmp_dir(const UserFolders& folders);

// Creates the folder with its parents; the last component gets the given mode and must end up
// a directory owned by this user that no one else can write to.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    unsigned mode = 0700);

}  // namespace tolvdl::platform
