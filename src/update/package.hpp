#pragma once
// Update packages: the transfer into the update cache with its progress event, the digest, and
// the file names the versions of manifests and pages may take.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "base/shell.hpp"
#include "download/http_stream.hpp"
#include "platform/user_folders.hpp"

namespace tolvdl::update {

inline constexpr std::string_view kProgressEvent = "update:progress";
inline constexpr std::uint64_t kProgressStep = 0x40000;

// Decides which running totals of a transfer are worth an event: the first total that has grown
// by kProgressStep since the last one shown, and the total that reaches the expected size.
class ProgressSpacing {
 public:
  explicit ProgressSpacing(std::uint64_t total) : total_(total) {}
  void set_total(std::uint64_t total) { total_ = total; }
  std::uint64_t total() const { return total_; }
  std::uint64_t received() const { return received_; }
  // Adds a piece; the new running total when it is to be shown.
  std::optional<std::uint64_t> add(std::uint64_t piece);

 private:
  std::uint64_t total_;
  std::uint64_t received_ = 0;
  std::uint64_t shown_ = 0;
};

// The most a package may be, and the caller's text for one that is larger: `text` is filled with
// the size seen, then `bytes`.
struct SizeCap {
  std::uint64_t bytes = 0;
  std::string_view text;
};

// Time limits of a package transfer beyond the client's request limit, which bounds connecting
// and the wait for the answer's head. A package may take as long as its link needs; only a body
// that stops flowing ends it. Tests shorten the stall.
struct PackageLimits {
  std::chrono::milliseconds stall{60'000};  // the longest wait for the next piece of body
};

// Makes the handle a package is fetched on; tests give one that fails.
using MakeStreamHandle = std::function<std::expected<download::StreamHandle, std::string>()>;

// GETs the package address (resolved against the base's origin when relative) into `target`,
// with no header of the program's own; the answer's head must come within the client's request
// limit, the body may take any time but fails with "下载中断: {}" once it stalls. The file is
// made afresh: whatever holds its name (an earlier package, a link, a FIFO) loses the name and
// is never written through or opened. Emits
// "update:progress" {phase, received, total} first with `expected_size`, then as ProgressSpacing
// says, with the answer's Content-Length as total when it has one. A handle that cannot be made
// fails as "初始化下载失败: {}", before any request.
//
// A package past the cap is not fetched to its end: a Content-Length past it stops the transfer
// before a byte is written (the size seen is that length), else the first piece that takes the
// count past it stops it unwritten (the size seen counts that piece). Once a 2xx answer has
// arrived, a failure leaves no file at `target`. A shorter package is left to the caller's size
// check, as is the digest.
std::expected<void, std::string> download_package(
    base::Shell& shell, const api::ApiClient& client, std::string_view address,
    std::uint64_t expected_size, const std::filesystem::path& target, std::optional<SizeCap> cap,
    const MakeStreamHandle& make_handle = download::new_stream_handle,
    const PackageLimits& limits = {});

// 64 lower-case hex digits of the file's SHA-256, or "打开文件失败: {}" / "读取文件失败: {}".
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// Same length and equal when ASCII letters are compared without case.
bool digest_matches(std::string_view actual, std::string_view expected);

// The version as one file-name component: only A-Z a-z 0-9 . + - are kept.
std::string file_name_version(std::string_view version);

// "<cache>/updates", created with its parents; "取缓存目录失败: {}" / "建更新目录失败: {}".
std::expected<std::filesystem::path, std::string> updates_dir(const platform::UserFolders& folders);

// "tolvdl-<version><extension>" in the updates folder, the version reduced to a name component.
std::filesystem::path package_path(const std::filesystem::path& updates, std::string_view version,
                                   std::string_view extension);

}  // namespace tolvdl::update
