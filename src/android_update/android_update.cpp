/*
 * Decodes the update endpoint's answer into a manifest, and turns a page's request into an APK on
 * disk whose size and digest were compared with the values given. fetch_android_manifest downloads
 * and decodes the body, and android_update_info shapes a manifest as JSON. prepare_apk first tries
 * the file already at the package path and downloads only when that one does not serve. The
 * package file is all that carries over from one call to the next.
 */
#include "android_update/android_update.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "update/manifest.hpp"
#include "update/package.hpp"
#include "update/version.hpp"

namespace tolvdl::android_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApkExtension = ".apk";
constexpr std::string_view kMetadataFailed = "读取安装包失败: {}";
constexpr std::string_view kSizeMismatch = "安装包大小不符（{} / {} 字节），可能下载不完整，请重试";
constexpr std::string_view kDigestMismatch = "安装包校验失败（内容与清单不符），已删除";
constexpr std::string_view kReused = "复用已下载的安装包：{}";

// An earlier copy serves when the page gave a digest, the size fits and the digest matches;
// one that does not is removed.
bool reuse_earlier_copy(const fs::path& package, const ApkRequest& request) {
  std::error_code error;
  // symlink_status looks at the name itself, so a dangling link counts as present and goes on to
  // the removal below. Without a digest the file is left where it is.
  if (request.sha256.empty() || !fs::exists(fs::symlink_status(package, error))) return false;
  const auto size = fs::file_size(package, error);
  // The size means something only while error is clear. A requested size of 0 leaves the decision
  // to the digest.
  const bool size_fits = !error && (request.bytes == 0 || size == request.bytes);
  if (size_fits) {
    const auto digest = update::sha256_file(package);
    // A digest that cannot be computed counts as a mismatch, so that file is removed too.
    if (digest && update::digest_matches(*digest, request.sha256)) {
      base::log_info(base::kLogAndroidUpdate, base::fill(kReused, {package.string()}));
      return true;
    }
  }
  base::remove_quietly(package);
  return false;
}

// The checks of a fresh download against the page's values; 0 and empty check nothing.
std::expected<void, std::string> check_apk(const fs::path& package, const ApkRequest& request) {
  std::error_code error;
  const auto size = fs::file_size(package, error);
  if (error) return std::unexpected(base::fill(kMetadataFailed, {error.message()}));
  // The size goes first because it needs no reading of the file: 900 bytes on disk against 1000
  // requested fails here with "900 / 1000" in the text, before any digest is computed.
  if (request.bytes != 0 && size != request.bytes) {
    return std::unexpected(
        base::fill(kSizeMismatch, {std::to_string(size), std::to_string(request.bytes)}));
  }
  if (!request.sha256.empty()) {
    auto digest = update::sha256_file(package);
    if (!digest) return std::unexpected(digest.error());
    if (!update::digest_matches(*digest, request.sha256)) {
      return std::unexpected(std::string(kDigestMismatch));
    }
  }
  return {};
}

}  // namespace

std::expected<AndroidManifest, std::string> decode_android_manifest(std::string_view body) {
  auto envelope = update::read_envelope(body);
  if (!envelope) return std::unexpected(envelope.error());
  const update::ManifestFields fields(*envelope);
  auto version = fields.text("version");
  if (!version) return std::unexpected(version.error());
  auto url = fields.text("url");
  if (!url) return std::unexpected(url.error());
  auto bytes = fields.optional_u64("bytes");
  if (!bytes) return std::unexpected(bytes.error());
  auto sha256 = fields.optional_text("sha256");
  if (!sha256) return std::unexpected(sha256.error());
  auto notes = fields.nullable_text("notes");
  if (!notes) return std::unexpected(notes.error());
  // A size or digest without a value becomes 0 or empty, which the checks above take as "do not
  // compare". Notes stay optional until android_update_info writes them as an empty text.
  return AndroidManifest{std::move(*version), std::move(*url), bytes->value_or(0),
                         sha256->value_or(""), std::move(*notes)};
}

AndroidOutcome fetch_android_manifest(const api::ApiClient& client) {
  // The version goes out as it is: the built-in one needs no encoding.
  const std::string path = std::string(kAndroidUpdatePath) + std::string(base::kVersion);
  auto body = update::fetch_update_body(client, path);
  if (!body) return update::check_failed(body.error());
  auto manifest = decode_android_manifest(*body);
  if (!manifest) return update::check_failed(update::format_fault(manifest.error()));
  // Having nothing newer is an outcome of its own, so callers can tell it from the text of a
  // failure.
  if (!update::is_newer(manifest->version, base::kVersion)) return NoNewerVersion{};
  return std::move(*manifest);
}

nlohmann::json android_update_info(const AndroidManifest& manifest) {
  nlohmann::json info = nlohmann::json::object();
  info["bytes"] = manifest.bytes;
  info["currentVersion"] = base::kVersion;
  info["notes"] = manifest.notes.value_or("");
  info["sha256"] = manifest.sha256;
  info["url"] = manifest.url;
  info["version"] = manifest.version;
  return info;
}

std::expected<fs::path, std::string> prepare_apk(base::Shell& shell, const api::ApiClient& client,
                                                 const platform::UserFolders& folders,
                                                 const ApkRequest& request) {
  auto updates = update::updates_dir(folders);
  if (!updates) return std::unexpected(updates.error());
  const fs::path package = update::package_path(*updates, request.version, kApkExtension);
  // The path is built from the version and not the digest, so a request with the same version but
  // another digest meets the old file here; it fails the match and is removed before the download
  // starts.
  if (reuse_earlier_copy(package, request)) return package;

  // A size of 0 is unknown, so it caps nothing.
  const auto cap = request.bytes == 0
                       ? std::nullopt
                       : std::optional(update::SizeCap{request.bytes, kSizeMismatch});
  if (auto fetched =
          update::download_package(shell, client, request.url, request.bytes, package, cap);
      !fetched) {
    return std::unexpected(fetched.error());
  }
  // Only a package that passed its checks stays in the cache.
  if (auto checked = check_apk(package, request); !checked) {
    // kDigestMismatch tells the user that the package was deleted, and this is the step that does
    // it.
    base::remove_quietly(package);
    return std::unexpected(checked.error());
  }
  return package;
}

}  // namespace tolvdl::android_update
