#pragma once
// The self-update commands: the desktop update (check, install through the update script, and
// the failure the script left behind) and the Android update commands.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "android_update/android_update.hpp"
#include "base/shell.hpp"
#include "commands/command.hpp"
#include "store/profile.hpp"
#include "update/package.hpp"
#include "update/script.hpp"
#include "update/signature.hpp"

namespace tolvdl::commands {

// Answers the verified newer manifest's UpdateInfo, else null (the reason is logged); never
// rejects. The key is the compiled-in one unless a test hands its own.
CommandResult check_update(const store::Profile& profile,
                           std::string_view public_key = update::update_public_key());

// What install_update takes from the system; tests replace the parts that would end or replace
// the running program.
struct InstallHooks {
  std::string public_key{update::update_public_key()};
  std::function<std::expected<std::filesystem::path, std::string>()> current_executable =
      &update::current_executable_path;
  // Starts the written script and lets it go.
  std::function<std::expected<void, std::string>(const std::filesystem::path& script)>
      start_script = [](const std::filesystem::path& script) -> std::expected<void, std::string> {
    auto started = update::spawn_update_script(script);
    if (!started) return std::unexpected(started.error());
    return {};
  };
  update::ScriptTimings timings;
  update::MakeStreamHandle make_stream_handle = download::new_stream_handle;
  update::PackageLimits package_limits;
};

// Fetches and verifies the manifest, downloads and checks the package, writes and starts the
// update script, then asks the shell to exit with 0 and answers null. Every failure rejects
// with a text and leaves the program running.
CommandResult install_update(base::Shell& shell, store::Profile& profile,
                             const InstallHooks& hooks = {});

// The failure marker's trimmed text (deleted once read), else null; never rejects.
CommandResult take_update_failure(const store::Profile& profile);

// The Android manifest's AndroidUpdateInfo when it is newer, else null; never rejects.
CommandResult check_android_update(const store::Profile& profile);

// Fetches (or reuses) and checks the APK, then rejects with "当前平台不支持 APK 安装", or
// with the text of the step that failed before.
CommandResult install_android_update(base::Shell& shell, const store::Profile& profile,
                                     const android_update::ApkRequest& request);

}  // namespace tolvdl::commands
