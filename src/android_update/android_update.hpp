#pragma once
// The Android build's update: its manifest from the same endpoint (no signature on this road)
// and the APK package, fetched or reused from the update cache and checked against the page's
// values. This program cannot install an APK, so the last step always fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/api_client.hpp"
#include "base/shell.hpp"
#include "platform/user_folders.hpp"

namespace tolvdl::android_update {

inline constexpr std::string_view kAndroidUpdatePath =
    "/v1/public/client/update?platform=android&current=";
inline constexpr std::string_view kApkUnsupported = "当前平台不支持 APK 安装";

struct AndroidManifest {
  std::string version;
  std::string url;
  std::uint64_t bytes = 0;  // 0: not given
  std::string sha256;       // empty: not given
  std::optional<std::string> notes;
};

std::expected<AndroidManifest, std::string> decode_android_manifest(std::string_view body);

struct NoNewerVersion {};
using AndroidOutcome = std::variant<NoNewerVersion, AndroidManifest, std::string>;

// The manifest when it offers a newer version than the running one; a failure is the text
// "检查更新失败: {}".
AndroidOutcome fetch_android_manifest(const api::ApiClient& client);

// The answer of check_android_update.
nlohmann::json android_update_info(const AndroidManifest& manifest);

// What the page hands install_android_update.
struct ApkRequest {
  std::string version;
  std::string url;
  std::uint64_t bytes = 0;  // 0: the size is not compared
  std::string sha256;       // empty: not compared, and no earlier copy is reused
};

// The checked APK in the update cache: an earlier copy when its size and digest fit, else a
// fresh download. The error is the user-facing text of the step that failed.
std::expected<std::filesystem::path, std::string> prepare_apk(base::Shell& shell,
                                                              const api::ApiClient& client,
                                                              const platform::UserFolders& folders,
                                                              const ApkRequest& request);

}  // namespace tolvdl::android_update
