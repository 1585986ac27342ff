/*
 * Checks for newer versions and installs them, for the desktop program and, in part, for Android.
 * A desktop install fetches the manifest, downloads the package, compares its size and digest,
 * writes a script, starts it and then exits so that the script can replace the executable. Each
 * step depends on the one before, and the first failure rejects with its text. The two check
 * commands instead log a failure and answer null. The script is given the path of a failure
 * marker, and take_update_failure reports such a marker to the page.
 */
#include "commands/update_commands.hpp"

#include <unistd.h>

#include <system_error>
#include <variant>

#include "api/api_client.hpp"
#include "base/files.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "update/manifest.hpp"
#include "update/package.hpp"

namespace tolvdl::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUpToDateLog = "已是最新版本（v{}）";
constexpr std::string_view kCheckUnfinishedLog = "检查更新未完成：{}";
constexpr std::string_view kFoundLog = "发现新版本：v{} → v{}（{} 字节，签名已校验）";
constexpr std::string_view kUpToDate = "已是最新版本";
constexpr std::string_view kMetadataFailed = "读取下载文件失败: {}";
// The first number is the size found and the second the size declared: a file of 1000 bytes under
// a manifest of 1200 reads "1000 / 1200". The download's size cap uses the same text.
constexpr std::string_view kSizeMismatch = "更新包大小不符（{} / {} 字节），可能下载不完整，请重试";
constexpr std::string_view kDigestMismatch = "更新包校验失败（内容与清单不符），已删除";
constexpr std::string_view kVerifiedLog = "更新包已校验通过：v{} → {}（{} 字节）";
constexpr std::string_view kNoExecutable = "取当前程序路径失败: {}";
constexpr std::string_view kScriptNotWritten = "创建更新脚本失败: {}";
constexpr std::string_view kScriptNotStarted = "启动更新脚本失败: {}";
constexpr std::string_view kLastUpdateFailedLog = "上次更新未完成：{}";
constexpr std::string_view kAndroidUpToDateLog = "安卓端已是最新版本（v{}）";
constexpr std::string_view kAndroidUnfinishedLog = "安卓检查更新未完成：{}";
constexpr std::string_view kAndroidFoundLog = "发现安卓新版本：v{} → v{}（{} 字节）";
constexpr std::string_view kAndroidVerifiedLog = "安卓更新包已校验通过：v{} → {}";
constexpr std::string_view kInstallerFailedLog = "拉起安装界面失败：{}";

// The checks of a downloaded package against its verified manifest.
std::expected<void, std::string> check_package(const fs::path& package,
                                               const update::UpdateManifest& manifest) {
  // The error_code overload reports a missing or unreadable file as a value instead of throwing,
  // so it can become a rejection text.
  std::error_code error;
  const auto size = fs::file_size(package, error);
  if (error) return std::unexpected(base::fill(kMetadataFailed, {error.message()}));
  // Comparing sizes first costs no read of the file, and it gives an incomplete download its own
  // message instead of a digest mismatch.
  if (size != manifest.bytes) {
    return std::unexpected(
        base::fill(kSizeMismatch, {std::to_string(size), std::to_string(manifest.bytes)}));
  }
  auto digest = update::sha256_file(package);
  if (!digest) return std::unexpected(digest.error());
  if (!update::digest_matches(*digest, manifest.sha256)) {
    return std::unexpected(std::string(kDigestMismatch));
  }
  return {};
}

// Writes the script that replaces `target` with `package` once this process is gone.
std::expected<fs::path, std::string> write_update_script(const store::Profile& profile,
                                                         const fs::path& target,
                                                         const fs::path& package,
                                                         const update::ScriptTimings& timings) {
  auto tmp = platform::private_tmp_dir(profile.folders);
  if (!tmp) return std::unexpected(tmp.error());
  // The pid is used twice: the script's text is built with it, to tell when this process has gone,
  // and it is part of the script's file name.
  const pid_t pid = ::getpid();
  // The marker and the script share the private temporary folder, so failing to get that folder
  // ends the work before anything is written.
  const update::ScriptInputs inputs{target, package, pid, *tmp / update::kFailureMarkerName,
                                    update::script_path(*tmp, pid)};
  auto text = update::update_script_text(inputs, timings);
  if (!text) return std::unexpected(text.error());
  if (auto written = update::write_script_file(inputs.script, *text); !written) {
    return std::unexpected(written.error());
  }
  return inputs.script;
}

}  // namespace

CommandResult check_update(const store::Profile& profile, std::string_view public_key) {
  const auto outcome = update::fetch_and_verify_manifest(store::api_client(profile), public_key);
  if (std::holds_alternative<update::NoNewerVersion>(outcome)) {
    base::log_info(base::kLogCommands, base::fill(kUpToDateLog, {base::kVersion}));
    return nullptr;
  }
  // The string alternative of the outcome is the failure text. The page gets the same null as for
  // an up-to-date program, so only the log tells the two apart.
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    base::log_info(base::kLogCommands, base::fill(kCheckUnfinishedLog, {*failure}));
    return nullptr;
  }
  // The other two alternatives have returned by now; std::get would throw if one of them were
  // still possible here.
  const auto& manifest = std::get<update::UpdateManifest>(outcome);
  base::log_info(base::kLogCommands, base::fill(kFoundLog, {base::kVersion, manifest.version,
                                                            std::to_string(manifest.bytes)}));
  return update::update_info(manifest);
}

CommandResult install_update(base::Shell& shell, store::Profile& profile,
                             const InstallHooks& hooks) {
  // The manifest and the package are requested with this one client, so a settings change during
  // the install cannot split them between two services.
  const api::ApiClient client = store::api_client(profile);
  // The manifest is fetched and verified again, so nothing from an earlier check_update is relied
  // on. Unlike there, a failure or an up-to-date program is a rejection, because the user asked
  // for an install.
  auto outcome = update::fetch_and_verify_manifest(client, hooks.public_key);
  if (const auto* failure = std::get_if<std::string>(&outcome)) return reject(*failure);
  if (std::holds_alternative<update::NoNewerVersion>(outcome)) return reject(kUpToDate);
  // Moves the manifest out of outcome, which must not be read after this line.
  const auto manifest = std::get<update::UpdateManifest>(std::move(outcome));

  auto updates = update::updates_dir(profile.folders);
  if (!updates) return reject(updates.error());
  // The manifest's version is not signed: it enters the name only as one reduced component.
  const fs::path package = update::package_path(*updates, manifest.version, "");
  // The manifest's size is passed both as the expected size and as the cap on what is accepted.
  if (auto fetched = update::download_package(shell, client, manifest.url, manifest.bytes, package,
                                              update::SizeCap{manifest.bytes, kSizeMismatch},
                                              hooks.make_stream_handle, hooks.package_limits);
      !fetched) {
    return reject(fetched.error());
  }
  // Only a package that passed its checks stays in the cache.
  if (auto checked = check_package(package, manifest); !checked) {
    // Runs for each failed check, including a file that could not be read. kDigestMismatch tells
    // the user that the package is already deleted, and this call is what carries that out.
    base::remove_quietly(package);
    return reject(checked.error());
  }
  base::log_info(base::kLogCommands, base::fill(kVerifiedLog, {base::kVersion, manifest.version,
                                                               std::to_string(manifest.bytes)}));

  // From here on a failure leaves the package where it is, since it has passed its checks; the
  // script has not been started yet and the program keeps running.
  auto target = hooks.current_executable();
  if (!target) return reject(base::fill(kNoExecutable, {target.error()}));
  auto script = write_update_script(profile, *target, package, hooks.timings);
  if (!script) return reject(base::fill(kScriptNotWritten, {script.error()}));
  // Must succeed before the exit below: with no script running, exiting would close the program
  // without updating it.
  if (auto started = hooks.start_script(*script); !started) {
    return reject(base::fill(kScriptNotStarted, {started.error()}));
  }
  shell.exit(0);
  return nullptr;
}

CommandResult take_update_failure(const store::Profile& profile) {
  auto marker = update::update_failure_marker_path(profile.folders);
  // A marker path that cannot be determined and a marker without text both answer null, so the
  // page hears only of a failure that was really recorded.
  if (!marker) return nullptr;
  auto text = update::take_failure_marker(*marker);
  if (!text) return nullptr;
  base::log_warn(base::kLogCommands, base::fill(kLastUpdateFailedLog, {*text}));
  return *text;
}

CommandResult check_android_update(const store::Profile& profile) {
  const auto outcome = android_update::fetch_android_manifest(store::api_client(profile));
  // The three outcomes are handled as in check_update: null for no newer version and for a failed
  // check, and the update's details otherwise.
  if (std::holds_alternative<android_update::NoNewerVersion>(outcome)) {
    base::log_info(base::kLogCommands, base::fill(kAndroidUpToDateLog, {base::kVersion}));
    return nullptr;
  }
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    base::log_info(base::kLogCommands, base::fill(kAndroidUnfinishedLog, {*failure}));
    return nullptr;
  }
  const auto& manifest = std::get<android_update::AndroidManifest>(outcome);
  base::log_info(base::kLogCommands,
                 base::fill(kAndroidFoundLog,
                            {base::kVersion, manifest.version, std::to_string(manifest.bytes)}));
  return android_update::android_update_info(manifest);
}

CommandResult install_android_update(base::Shell& shell, const store::Profile& profile,
                                     const android_update::ApkRequest& request) {
  // Preparation comes first, so its own failure text takes precedence over the one for the
  // unsupported installer.
  auto package =
      android_update::prepare_apk(shell, store::api_client(profile), profile.folders, request);
  if (!package) return reject(package.error());
  base::log_info(base::kLogCommands,
                 base::fill(kAndroidVerifiedLog, {base::kVersion, package->string()}));
  base::log_warn(base::kLogCommands,
                 base::fill(kInstallerFailedLog, {android_update::kApkUnsupported}));
  // A prepared package ends in a rejection too, as this build opens no installer; no path through
  // this command answers null. The log line above keeps the package's path.
  return reject(android_update::kApkUnsupported);
}

}  // namespace tolvdl::commands
