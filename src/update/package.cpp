#include "update/package.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "contract/emit.hpp"
#include "download/http_stream.hpp"

namespace tolvdl::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInitFailed = "初始化下载失败: {}";
constexpr std::string_view kRequestFailed = "下载请求失败: {}";
constexpr std::string_view kRefusedStatus = "下载失败（HTTP {}）";
constexpr std::string_view kCreateFailed = "创建临时文件失败: {}";
constexpr std::string_view kBodyBroken = "下载中断: {}";
constexpr std::string_view kWriteFailed = "写入失败: {}";
constexpr std::string_view kOpenFailed = "打开文件失败: {}";
constexpr std::string_view kReadFailed = "读取文件失败: {}";
constexpr std::string_view kNoCacheDir = "取缓存目录失败: {}";
constexpr std::string_view kUpdatesDirFailed = "建更新目录失败: {}";
constexpr std::string_view kNoCacheReason = "无法确定缓存文件夹";
constexpr std::size_t kDigestBuffer = 8192;

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

constexpr std::string_view kStalled = "超过 {} 秒没有收到数据";

// A package comes with no header of the program's own and no connection cache shared with the
// file transfers; connecting keeps to the request limit, the body to the stall guard, and curl's
// own receive buffer serves.
download::DownloadClient package_client(std::chrono::milliseconds request_limit,
                                        const PackageLimits& limits) {
  download::DownloadClient client;
  client.connect_limit = std::chrono::ceil<std::chrono::seconds>(request_limit);
  client.limits.stall = limits.stall;
  client.limits.receive_buffer = CURL_MAX_WRITE_SIZE;
  return client;
}

// The package file, empty and new. Whatever holds the name (an earlier package, a link to a
// user's file, a FIFO) gives the name up and is neither opened nor written through; a folder
// there is refused. The error is an errno value.
std::expected<base::unique_fd, int> create_package_file(const fs::path& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::unique_fd file(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file) return file;
    if (errno != EEXIST) return std::unexpected(errno);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

void emit_progress(base::Shell& shell, std::uint64_t received, std::uint64_t total) {
  contract::emit_checked(shell, kProgressEvent,
                         {{"phase", "downloading"}, {"received", received}, {"total", total}});
}

// What the stream's handlers share with the caller.
struct Transfer {
  base::Shell* shell = nullptr;
  const fs::path* target = nullptr;
  std::optional<SizeCap> cap;
  ProgressSpacing spacing{0};
  base::unique_fd file;
  bool started = false;                // the final answer's head was taken
  std::optional<std::string> failure;  // a failure of our own that stopped the transfer

  // Sets the cap's failure when `size` is past it.
  bool past_cap(std::uint64_t size) {
    if (!cap || size <= cap->bytes) return false;
    failure = base::fill(cap->text, {std::to_string(size), std::to_string(cap->bytes)});
    return true;
  }

  // The head of the final answer: refuse a status, pick the total, create the file.
  bool start(const download::ResponseHead& head) {
    started = true;
    if (!is_success(head.status)) {
      failure = base::fill(kRefusedStatus, {std::to_string(head.status)});
      return false;
    }
    // Refused for the size it states, unread: an earlier file at the target would have been
    // replaced by this answer, so it goes too.
    if (head.content_length && past_cap(*head.content_length)) {
      base::remove_quietly(*target);
      return false;
    }
    if (head.content_length) spacing.set_total(*head.content_length);
    auto created = create_package_file(*target);
    if (!created) {
      failure = base::fill(kCreateFailed, {base::system_error_text(created.error())});
      return false;
    }
    file = std::move(*created);
    return true;
  }

  bool write_piece(const char* data, std::size_t size) {
    if (past_cap(spacing.received() + size)) return false;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t written = ::write(file.get(), data + done, size - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        failure = base::fill(kWriteFailed, {base::system_error_text(errno)});
        return false;
      }
      done += static_cast<std::size_t>(written);
    }
    if (auto shown = spacing.add(size)) emit_progress(*shell, *shown, spacing.total());
    return true;
  }

  std::expected<void, std::string> outcome(const download::StreamResult& result,
                                           const PackageLimits& limits) const {
    if (failure) return std::unexpected(*failure);
    if (result.end == download::StreamEnd::Complete) return {};
    if (result.end == download::StreamEnd::Stalled) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count();
      return std::unexpected(
          base::fill(kBodyBroken, {base::fill(kStalled, {std::to_string(seconds)})}));
    }
    if (started) return std::unexpected(base::fill(kBodyBroken, {result.error}));
    return std::unexpected(base::fill(kRequestFailed, {result.error}));
  }
};

}  // namespace

std::optional<std::uint64_t> ProgressSpacing::add(std::uint64_t piece) {
  received_ += piece;
  if (received_ - shown_ >= kProgressStep || received_ == total_) {
    shown_ = received_;
    return received_;
  }
  return std::nullopt;
}

std::expected<void, std::string> download_package(
    base::Shell& shell, const api::ApiClient& client, std::string_view address,
    std::uint64_t expected_size, const fs::path& target, std::optional<SizeCap> cap,
    const MakeStreamHandle& make_handle, const PackageLimits& limits) {
  emit_progress(shell, 0, expected_size);
  auto handle = make_handle();
  if (!handle) return std::unexpected(base::fill(kInitFailed, {handle.error()}));
  Transfer transfer;
  transfer.shell = &shell;
  transfer.target = &target;
  transfer.cap = cap;
  transfer.spacing = ProgressSpacing(expected_size);
  download::StreamHandlers handlers;
  handlers.on_head = [&](const download::ResponseHead& head) {
    return transfer.start(head) ? download::HeadDecision::Read : download::HeadDecision::Stop;
  };
  handlers.on_body = [&](std::string_view piece) {
    return transfer.write_piece(piece.data(), piece.size());
  };
  const download::StreamRequest request{.url = api::resolve_url(client.base, address),
                                        .user_agent = std::nullopt,
                                        .accept_any = false,
                                        .head_limit = client.request_limit};
  const std::atomic<bool> never_cancelled{false};
  const download::StreamResult result =
      download::run_stream(std::move(*handle), package_client(client.request_limit, limits),
                           request, never_cancelled, handlers);

  auto outcome = transfer.outcome(result, limits);
  // A part of a package is of no use to the next attempt, and a large one fills the cache.
  if (!outcome && transfer.file) {
    transfer.file.reset();
    base::remove_quietly(target);
  }
  return outcome;
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  base::unique_fd file;
  file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return std::unexpected(base::fill(kOpenFailed, {base::system_error_text(errno)}));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[kDigestBuffer];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::fill(kReadFailed, {base::system_error_text(errno)}));
    }
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(got));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

bool digest_matches(std::string_view actual, std::string_view expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(actual[i]) != lower(expected[i])) return false;
  }
  return true;
}

std::string file_name_version(std::string_view version) {
  std::string kept;
  for (char c : version) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (allowed) kept.push_back(c);
  }
  return kept;
}

std::expected<fs::path, std::string> updates_dir(const platform::UserFolders& folders) {
  const auto cache = platform::app_cache_dir(folders);
  if (!cache) return std::unexpected(base::fill(kNoCacheDir, {kNoCacheReason}));
  fs::path dir = *cache / "updates";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(base::fill(kUpdatesDirFailed, {error.message()}));
  return dir;
}

fs::path package_path(const fs::path& updates, std::string_view version,
                      std::string_view extension) {
  return updates / ("tolvdl-" + file_name_version(version) + std::string(extension));
}

}  // namespace tolvdl::update
