/*
 * Works out the user's base folders from environment variables and the home folder, then derives
 * the program's own folders from them by appending its identifier. The environment reader gathers
 * the inputs and hands them to the pure rule function, so both follow the same rules. A base that
 * cannot be found stays absent through each derived path and becomes an error only where a folder
 * has to be created.
 */
#include "platform/user_folders.hpp"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tolvdl::platform {
namespace fs = std::filesystem;
namespace {

// A variable set to the empty text counts as unset, so an empty HOME leads to the password
// database.
std::optional<std::string> getenv_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 also when the user has no entry, so the found pointer needs its own test.
  // The strings of the entry lie in the buffer, which has to outlive them; the path is copied out
  // before it goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> xdg_folder(const EnvLookup& lookup, const char* variable,
                                   const std::optional<fs::path>& home, const char* fallback) {
  // With home /home/u, XDG_CACHE_HOME=/var/c gives /var/c, while the relative value "c" gives
  // /home/u/.cache. An absolute value works without a home too.
  if (auto value = lookup(variable); value && fs::path(*value).is_absolute()) {
    return fs::path(*value);
  }
  if (!home) return std::nullopt;
  return *home / fallback;
}

std::optional<fs::path> under_identifier(const std::optional<fs::path>& base) {
  if (!base) return std::nullopt;
  return *base / std::string(kAppIdentifier);
}

}  // namespace

UserFolders user_folders_for(std::optional<fs::path> home, const EnvLookup& lookup) {
  UserFolders folders;
  // A relative home would make each fallback depend on the working directory, so it is dropped
  // before the first one is built.
  if (home && !home->is_absolute()) home.reset();
  folders.home = home;
  folders.data_home = xdg_folder(lookup, "XDG_DATA_HOME", home, ".local/share");
  folders.config_home = xdg_folder(lookup, "XDG_CONFIG_HOME", home, ".config");
  folders.cache_home = xdg_folder(lookup, "XDG_CACHE_HOME", home, ".cache");
  folders.state_home = xdg_folder(lookup, "XDG_STATE_HOME", home, ".local/state");
  return folders;
}

UserFolders user_folders_from_environment() {
  std::optional<fs::path> home;
  if (auto value = getenv_text("HOME")) {
    home = fs::path(*value);
  } else {
    home = home_from_passwd();
  }
  UserFolders folders = user_folders_for(home, getenv_text);
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      downloads != nullptr && downloads[0] == '/') {
    folders.downloads = fs::path(downloads);
  }
  return folders;
}

std::optional<fs::path> app_cache_dir(const UserFolders& folders) {
  return under_identifier(folders.cache_home);
}

std::optional<fs::path> shell_log_dir(const UserFolders& folders) {
  auto base = under_identifier(folders.state_home);
  if (!base) return std::nullopt;
  return *base / "logs";
}

std::optional<fs::path> app_config_dir(const UserFolders& folders) {
  return under_identifier(folders.config_home);
}

std::expected<fs::path, std::string> private_tmp_dir(const UserFolders& folders) {
  auto cache = app_cache_dir(folders);
  if (!cache) return std::unexpected(std::string("无法确定缓存文件夹"));
  fs::path dir = *cache / "tmp";
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir, unsigned mode) {
  std::error_code error;
  // An error here is not returned: if the parent is still missing, the mkdir below fails and
  // reports it.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), error);
  // An existing entry is accepted for now; the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  // lstat does not follow a link, so a link standing in the folder's place is refused even when it
  // leads to a folder.
  if (::lstat(dir.c_str(), &info) != 0) {
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(dir.string() + ": 不是文件夹");
  if (info.st_uid != ::geteuid()) return std::unexpected(dir.string() + ": 不属于当前用户");
  // The umask can take bits from the mkdir mode, and an older folder may have other ones: 0755 is
  // set to 0700 here. The owner is checked first, so only a folder of this user is changed.
  if ((info.st_mode & 0777) != mode && ::chmod(dir.c_str(), mode) != 0) {
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace tolvdl::platform
