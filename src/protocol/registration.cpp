/*
 * Registers the program as handler of the link scheme, checks that registration and takes it back.
 * It rests on two files: a desktop entry that starts the program, and a line in mimeapps.list that
 * makes this entry the default for the scheme. Registering writes the entry before the line that
 * names it; removal treats what is already gone as done. Both end by refreshing the desktop's
 * database when they changed something it may reflect, and a failed refresh is only logged.
 */
#include "protocol/registration.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "platform/program_file.hpp"
#include "protocol/desktop_entry.hpp"
#include "protocol/mimeapps.hpp"

namespace tolvdl::protocol {
namespace fs = std::filesystem;
namespace {

// Each text takes the reason in place of {}. The texts speak of keys: creating the key covers the
// folder of the desktop file, and creating the command key covers the folder of mimeapps.list.
constexpr std::string_view kProgramPathFailed = "取程序路径失败: {}";
constexpr std::string_view kCreateKeyFailed = "创建协议键失败: {}（可能被杀毒软件拦截）";
constexpr std::string_view kWriteDescriptionFailed = "写入协议说明失败: {}";
constexpr std::string_view kWriteUrlProtocolFailed = "写入 URL Protocol 失败: {}";
constexpr std::string_view kCreateCommandKeyFailed = "创建命令键失败: {}";
constexpr std::string_view kWriteCommandFailed = "写入命令失败: {}";
constexpr std::string_view kDeleteKeyFailed = "删除协议键失败: {}（可能被杀毒软件或系统策略拦截）";

constexpr std::string_view kNoDataFolder = "无法确定用户数据文件夹（没有主文件夹）";
constexpr std::string_view kNoConfigFolder = "无法确定用户配置文件夹（没有主文件夹）";
constexpr std::string_view kDesktopDatabaseProgram = "update-desktop-database";

constexpr unsigned kDesktopFileMode = 0644;

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// A path may hold bytes that are not UTF-8, so it is converted for the message only; the file
// calls use the path itself.
std::string describe(const fs::path& path, int error) {
  return base::utf8_lossy(path.native()) + ": " + os_error_text(error);
}

std::string describe(const fs::path& path, const std::error_code& error) {
  return base::utf8_lossy(path.native()) + ": " + error.message() + " (os error " +
         std::to_string(error.value()) + ")";
}

std::expected<void, std::string> make_folder(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(describe(dir, error));
  // Makes sure that a folder really stands there. The test follows links, so a link to a folder is
  // accepted.
  if (!fs::is_directory(dir, error)) return std::unexpected(describe(dir, ENOTDIR));
  return {};
}

std::string describe(const base::AtomicWriteError& error) {
  return describe(error.path, error.error);
}

// A mimeapps.list that links elsewhere (kept with the user's dotfiles) is changed where it
// lies, so that the link stays; a dangling link is replaced.
fs::path write_target(const fs::path& path) {
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    // canonical needs an existing target, so a dangling link fails here and the path of the link
    // itself is returned.
    fs::path target = fs::canonical(path, error);
    if (!error) return target;
  }
  return path;
}

// Gives the present permissions for the atomic write, so a list the user keeps at 0600 is not
// opened up to 0644; the fallback serves a file that does not exist yet.
unsigned mode_or(const fs::path& path, unsigned fallback) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fallback;
  return info.st_mode & 07777;
}

bool same_program(const std::string& named, std::string_view program) {
  // Equal text is enough even when the file is missing, which the comparison below could not
  // handle.
  if (named == program) return true;
  // A link to this program, or another name of the same file, starts this program too.
  std::error_code error;
  // A relative name is refused first because it would be looked up from this process's working
  // directory. The empty text of an entry without Exec fails here as well.
  const bool same = fs::path(named).is_absolute() && fs::equivalent(named, program, error);
  return same && !error;
}

}  // namespace

ProtocolStatus protocol_status_of(bool ok) {
  // needs_action is set in both cases; ok chooses only between the two hints.
  return ProtocolStatus{.ok = ok,
                        .needs_action = true,
                        .hint = std::string(ok ? kRegisteredHint : kNotRegisteredHint)};
}

// The ordered object keeps the keys in the order they are added.
nlohmann::ordered_json serialize_protocol_status(const ProtocolStatus& status) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["ok"] = status.ok;
  object["needsAction"] = status.needs_action;
  object["hint"] = status.hint;
  return object;
}

ProgramPath current_executable() {
  // A program file replaced while it runs is named by its successor, which is what a link
  // should start.
  auto program = platform::program_file();
  if (!program) return std::unexpected(program.error());
  return program->path.string();
}

// A file stays absent when its base folder is unknown, so users of the result have to test each
// one before using it.
SchemeFiles scheme_files(const platform::UserFolders& folders) {
  SchemeFiles files;
  if (folders.data_home) {
    files.desktop_file = *folders.data_home / "applications" / std::string(kDesktopFileName);
  }
  if (folders.config_home) {
    files.mimeapps_list = *folders.config_home / std::string(kMimeappsFileName);
  }
  return files;
}

// Both files have to agree: the entry must load and start this program, and the list must name
// that entry first. An empty program skips the comparison, so then an entry for another program
// counts too.
bool scheme_registered(const SchemeFiles& files, std::string_view program) {
  if (!files.desktop_file || !files.mimeapps_list) return false;
  const std::optional<std::string> started = exec_program(*files.desktop_file);
  if (!started) return false;
  if (!program.empty() && !same_program(*started, program)) return false;
  return default_application(*files.mimeapps_list, kSchemeMimeType) == kDesktopFileName;
}

std::expected<void, std::string> register_scheme(const SchemeFiles& files,
                                                 const ProgramPath& program) {
  if (!program) return std::unexpected(base::fill(kProgramPathFailed, {program.error()}));
  // Checked before the first write, so an unusable path leaves an existing registration as it was.
  if (auto unusable = unusable_program_path(*program)) {
    return std::unexpected(base::fill(kProgramPathFailed, {*unusable}));
  }

  if (!files.desktop_file) return std::unexpected(base::fill(kCreateKeyFailed, {kNoDataFolder}));
  const fs::path applications = files.desktop_file->parent_path();
  if (auto made = make_folder(applications); !made) {
    return std::unexpected(base::fill(kCreateKeyFailed, {made.error()}));
  }
  // Written on each call, also when an entry is there already, so a program that has moved gets
  // its new path into the entry.
  if (auto entry = base::write_file_atomic(*files.desktop_file, desktop_entry_text(*program),
                                           {.mode = kDesktopFileMode});
      !entry) {
    const auto failed = entry.error().placing ? kWriteUrlProtocolFailed : kWriteDescriptionFailed;
    return std::unexpected(base::fill(failed, {describe(entry.error())}));
  }

  if (!files.mimeapps_list) {
    return std::unexpected(base::fill(kCreateCommandKeyFailed, {kNoConfigFolder}));
  }
  if (auto made = make_folder(files.mimeapps_list->parent_path()); !made) {
    return std::unexpected(base::fill(kCreateCommandKeyFailed, {made.error()}));
  }
  // Reading, taking the mode and writing all use the resolved file, so a linked list is edited at
  // its target.
  const fs::path list = write_target(*files.mimeapps_list);
  auto current = base::read_file(list);
  // A missing list is the normal first case and is treated as empty text: it becomes a file with
  // just the group header and one line. Another read error ends the call, because writing then
  // would lose the contents that could not be read.
  if (!current && current.error() != ENOENT) {
    return std::unexpected(base::fill(kWriteCommandFailed, {describe(list, current.error())}));
  }
  const std::string before = current.value_or("");
  const std::string after = with_default_application(before, kSchemeMimeType, kDesktopFileName);
  // Registering again with the line already in place gives the same text, and the list is left
  // alone.
  if (!current || after != before) {
    if (auto replaced =
            base::write_file_atomic(list, after, {.mode = mode_or(list, kDesktopFileMode)});
        !replaced) {
      return std::unexpected(base::fill(kWriteCommandFailed, {describe(replaced.error())}));
    }
  }

  refresh_desktop_database(applications);
  return {};
}

std::expected<Removal, std::string> unregister_scheme(const SchemeFiles& files) {
  bool removed = false;
  if (files.desktop_file) {
    // unlink takes away the entry's own name, so if it is a link, the file behind it stays.
    if (::unlink(files.desktop_file->c_str()) == 0) {
      removed = true;
      // errno is stored at once, before building the message can change it. ENOENT and ENOTDIR
      // both mean that no entry lies at this path, which is no failure here.
      base::sync_dir(files.desktop_file->parent_path());
    } else if (const int error = errno; error != ENOENT && error != ENOTDIR) {
      return std::unexpected(base::fill(kDeleteKeyFailed, {describe(*files.desktop_file, error)}));
    }
  }

  // Done even when the desktop file was already gone, so that a leftover default is cleared too.
  if (files.mimeapps_list) {
    const fs::path list = write_target(*files.mimeapps_list);
    auto current = base::read_file(list);
    if (!current && current.error() != ENOENT && current.error() != ENOTDIR) {
      return std::unexpected(base::fill(kDeleteKeyFailed, {describe(list, current.error())}));
    }
    if (current) {
      // No result means that our entry is not listed, and then the list is not written. Other
      // applications set for the scheme stay.
      if (auto after = without_default_application(*current, kSchemeMimeType, kDesktopFileName)) {
        if (auto replaced =
                base::write_file_atomic(list, *after, {.mode = mode_or(list, kDesktopFileMode)});
            !replaced) {
          return std::unexpected(base::fill(kDeleteKeyFailed, {describe(replaced.error())}));
        }
        removed = true;
      }
    }
  }

  // Without a change there is nothing to refresh, and the caller learns that nothing was
  // registered.
  if (removed && files.desktop_file) refresh_desktop_database(files.desktop_file->parent_path());
  return removed ? Removal::Removed : Removal::NothingRegistered;
}

// Runs the tool and waits for it to end. Nothing is returned, so registering and removing succeed
// whether or not this works; a system without the tool is passed over without a log line.
void refresh_desktop_database(const fs::path& applications_dir) {
  gchar* program = g_find_program_in_path(kDesktopDatabaseProgram.data());
  if (program == nullptr) return;
  // The argument array needs writable text, so the arguments are held in local strings that
  // outlive the call. No shell is involved, and a folder name with blanks stays one argument.
  std::string dir = applications_dir.native();
  std::string quiet = "-q";
  gchar* argv[] = {program, quiet.data(), dir.data(), nullptr};
  gint wait_status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, nullptr, &wait_status, &error);
  // Two failures are told apart: the tool could not be started, or it ran and ended badly, which
  // only the wait status shows. GLib sets the error in either case, and it is freed after logging.
  if (!ran) {
    base::log_warn(base::kLogProtocol,
                   base::fill("运行 {} 失败: {}", {kDesktopDatabaseProgram, error->message}));
    g_error_free(error);
  } else if (!g_spawn_check_wait_status(wait_status, &error)) {
    base::log_warn(base::kLogProtocol, base::fill("{} 未能刷新 {}: {}",
                                                  {kDesktopDatabaseProgram, dir, error->message}));
    g_error_free(error);
  }
  g_free(program);
}

}  // namespace tolvdl::protocol
