#include "commands/update_commands.hpp"

#include <unistd.h>

#include <system_error>
#include <variant>

#include "api/api_client.hpp"
#include "lib/app_context.hpp"
#include "lib/logger.hpp"
#include "lib/text.hpp"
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

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The checks of a downloaded package against its verified manifest.
std::expected<void, std::string> check_package(const fs::path& package,
                                               const update::UpdateManifest& manifest) {
  std::error_code error;
  const auto size = fs::file_size(package, error);
  if (error) return std::unexpected(lib::fill(kMetadataFailed, {error.message()}));
  if (size != manifest.bytes) {
    remove_quietly(package);
    return std::unexpected(
        lib::fill(kSizeMismatch, {std::to_string(size), std::to_string(manifest.bytes)}));
  }
  auto digest = update::sha256_file(package);
  if (!digest) return std::unexpected(digest.error());
  if (!update::digest_matches(*digest, manifest.sha256)) {
    remove_quietly(package);
    return std::unexpected(std::string(kDigestMismatch));
  }
  return {};
}

// Writes the script that replaces `target` with `package` once this process is gone.
std::expected<fs::path, std::string> write_update_script(const lib::AppState& state,
                                                         const fs::path& target,
                                                         const fs::path& package,
                                                         const update::ScriptTimings& timings) {
  auto tmp = platform::private_tmp_dir(state.folders);
  if (!tmp) return std::unexpected(tmp.error());
  const pid_t pid = ::getpid();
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

CommandResult check_update(const lib::AppState& state, std::string_view public_key) {
  const auto outcome = update::fetch_and_verify_manifest(api::api_client(state), public_key);
  if (std::holds_alternative<update::NoNewerVersion>(outcome)) {
    lib::log_info(lib::kLogCommands, lib::fill(kUpToDateLog, {lib::kVersion}));
    return nullptr;
  }
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    lib::log_info(lib::kLogCommands, lib::fill(kCheckUnfinishedLog, {*failure}));
    return nullptr;
  }
  const auto& manifest = std::get<update::UpdateManifest>(outcome);
  lib::log_info(lib::kLogCommands, lib::fill(kFoundLog, {lib::kVersion, manifest.version,
                                                         std::to_string(manifest.bytes)}));
  return update::update_info(manifest);
}

CommandResult install_update(lib::Shell& shell, lib::AppState& state, const InstallHooks& hooks) {
  const api::ApiClient client = api::api_client(state);
  auto outcome = update::fetch_and_verify_manifest(client, hooks.public_key);
  if (const auto* failure = std::get_if<std::string>(&outcome)) return reject(*failure);
  if (std::holds_alternative<update::NoNewerVersion>(outcome)) return reject(kUpToDate);
  const auto manifest = std::get<update::UpdateManifest>(std::move(outcome));

  auto updates = update::updates_dir(state.folders);
  if (!updates) return reject(updates.error());
  // The manifest's version is not signed: it enters the name only as one reduced component.
  const fs::path package = update::package_path(*updates, manifest.version, "");
  if (auto fetched = update::download_package(shell, client, manifest.url, manifest.bytes, package);
      !fetched) {
    return reject(fetched.error());
  }
  if (auto checked = check_package(package, manifest); !checked) return reject(checked.error());
  lib::log_info(lib::kLogCommands, lib::fill(kVerifiedLog, {lib::kVersion, manifest.version,
                                                            std::to_string(manifest.bytes)}));

  auto target = hooks.current_executable();
  if (!target) return reject(lib::fill(kNoExecutable, {target.error()}));
  auto script = write_update_script(state, *target, package, hooks.timings);
  if (!script) return reject(lib::fill(kScriptNotWritten, {script.error()}));
  if (auto started = hooks.start_script(*script); !started) {
    return reject(lib::fill(kScriptNotStarted, {started.error()}));
  }
  shell.exit(0);
  return nullptr;
}

CommandResult take_update_failure(const lib::AppState& state) {
  auto marker = update::update_failure_marker_path(state.folders);
  if (!marker) return nullptr;
  auto text = update::take_failure_marker(*marker);
  if (!text) return nullptr;
  lib::log_warn(lib::kLogCommands, lib::fill(kLastUpdateFailedLog, {*text}));
  return *text;
}

CommandResult check_android_update(const lib::AppState& state) {
  const auto outcome = android_update::fetch_android_manifest(api::api_client(state));
  if (std::holds_alternative<android_update::NoNewerVersion>(outcome)) {
    lib::log_info(lib::kLogCommands, lib::fill(kAndroidUpToDateLog, {lib::kVersion}));
    return nullptr;
  }
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    lib::log_info(lib::kLogCommands, lib::fill(kAndroidUnfinishedLog, {*failure}));
    return nullptr;
  }
  const auto& manifest = std::get<android_update::AndroidManifest>(outcome);
  lib::log_info(lib::kLogCommands, lib::fill(kAndroidFoundLog, {lib::kVersion, manifest.version,
                                                                std::to_string(manifest.bytes)}));
  return android_update::android_update_info(manifest);
}

CommandResult install_android_update(lib::Shell& shell, const lib::AppState& state,
                                     const android_update::ApkRequest& request) {
  auto package = android_update::prepare_apk(shell, api::api_client(state), state.folders, request);
  if (!package) return reject(package.error());
  lib::log_info(lib::kLogCommands,
                lib::fill(kAndroidVerifiedLog, {lib::kVersion, package->string()}));
  lib::log_warn(lib::kLogCommands,
                lib::fill(kInstallerFailedLog, {android_update::kApkUnsupported}));
  return reject(android_update::kApkUnsupported);
}

}  // namespace tolvdl::commands
