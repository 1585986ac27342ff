#include "download/transfer.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "download/file_writer.hpp"
#include "download/http_stream.hpp"
#include "download/segments.hpp"
#include "lib/text.hpp"

namespace tolvdl::download {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// Two jobs must never write one partial file at once (a task started twice, for instance).
class PartialClaim {
 public:
  explicit PartialClaim(fs::path path) : path_(std::move(path)) {
    std::lock_guard guard(lock());
    claimed_ = claims().insert(path_).second;
  }
  ~PartialClaim() {
    if (!claimed_) return;
    std::lock_guard guard(lock());
    claims().erase(path_);
  }
  bool claimed() const { return claimed_; }

 private:
  static std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
  }
  static std::set<fs::path>& claims() {
    static std::set<fs::path> paths;
    return paths;
  }
  fs::path path_;
  bool claimed_ = false;
};

// The code that follows "error_code": in a refusal body, or "?" without one.
std::string refusal_code(std::string_view body) {
  constexpr std::string_view kKey = "\"error_code\":";
  const auto at = body.find(kKey);
  if (at == std::string_view::npos) return "?";
  std::string code;
  for (std::size_t i = at + kKey.size(); i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    code.push_back(body[i]);
  }
  return code;
}

std::string stall_seconds(const TransferLimits& limits) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count());
}

}  // namespace

TransferOutcome finalize_download(const fs::path& final_path, const fs::path& partial_path,
                                  ProgressContext& progress, std::uint64_t expected_size) {
  const std::uint64_t size = file_size_or_zero(partial_path);
  if (expected_size != 0 && size != expected_size) {
    return TransferFailed{lib::fill("文件不完整（{} / {} 字节），请重新下载",
                                    {std::to_string(size), std::to_string(expected_size)})};
  }
  std::error_code error;
  fs::rename(partial_path, final_path, error);
  if (error) return TransferFailed{lib::fill("重命名失败: {}", {error.message()})};
  emit_progress(progress, size, size, true);
  return TransferDone{final_path};
}

TransferOutcome stream_download(const FileTransfer& transfer, std::uint64_t partial_size) {
  const TransferLimits& limits = transfer.client->limits;
  std::atomic<std::uint64_t> received{0};
  std::optional<FileWriter> writer;
  std::optional<std::string> failure;  // why a handler stopped the transfer
  std::string refusal_body;
  bool refused = false;
  std::uint64_t total = 0;
  Clock::time_point last_event;

  StreamRequest request{transfer.url, transfer.user_agent, std::nullopt, false};
  if (partial_size > 0) request.range = std::to_string(partial_size) + "-";

  StreamHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status == 403) {
      refused = true;
      return HeadDecision::Read;
    }
    if (head.status < 200 || head.status > 299) {
      failure = lib::fill("下载失败，服务器返回 {}", {status_text(head.status)});
      return HeadDecision::Stop;
    }
    const bool resumed = head.status == 206 && partial_size > 0;
    const std::uint64_t offset = resumed ? partial_size : 0;
    // A range other than the one asked for would put bytes in the wrong place.
    if (resumed && head.content_range) {
      const auto range = parse_content_range(*head.content_range);
      if (!range || range->first != partial_size) {
        failure = lib::fill("服务器返回的范围与请求不符（{}）", {*head.content_range});
        return HeadDecision::Stop;
      }
    }
    total = transfer.expected_bytes != 0 ? transfer.expected_bytes
                                         : head.content_length.value_or(0) + offset;
    auto opened = FileWriter::open(transfer.partial_path,
                                   resumed ? FileWriter::Mode::Append : FileWriter::Mode::Truncate,
                                   limits.write_buffer, &received);
    if (!opened) {
      failure = lib::fill("打开缓存文件失败: {}", {opened.error()});
      return HeadDecision::Stop;
    }
    writer.emplace(std::move(*opened));
    received = offset;
    last_event = Clock::now();
    emit_progress(*transfer.progress, offset, total, false);
    return HeadDecision::Read;
  };
  handlers.on_body = [&](std::string_view piece) {
    if (refused) {
      const std::size_t room = limits.refusal_body_cap - refusal_body.size();
      refusal_body.append(piece.substr(0, room));
      return refusal_body.size() < limits.refusal_body_cap;
    }
    if (!writer->write(piece)) {
      failure = lib::fill("写入磁盘失败: {}（磁盘可能已满）", {writer->error()});
      return false;
    }
    const auto now = Clock::now();
    if (now - last_event >= limits.progress_interval) {
      if (!writer->flush()) {
        failure = lib::fill("写入磁盘失败: {}（磁盘可能已满）", {writer->error()});
        return false;
      }
      emit_progress(*transfer.progress, received.load(), total, false);
      last_event = now;
    }
    return true;
  };

  const StreamResult result = run_stream(*transfer.client, request, *transfer.cancel, handlers);
  if (refused && result.end != StreamEnd::Cancelled && result.end != StreamEnd::NoAnswer) {
    return TransferFailed{
        lib::fill("下载被拒绝（error_code={}）。若反复出现，请回网页重新发起任务。",
                  {refusal_code(lib::utf8_lossy(refusal_body))})};
  }
  switch (result.end) {
    case StreamEnd::Complete:
      break;
    case StreamEnd::Stopped:
      return TransferFailed{failure.value_or("传输中断")};
    case StreamEnd::Cancelled:
      if (writer) (void)writer->flush();
      return TransferCancelled{};
    case StreamEnd::Stalled:
      if (writer) (void)writer->flush();
      return TransferFailed{lib::fill(
          "连接停滞超过 {} 秒，已中断。已下载的部分保留，重试会接着下。", {stall_seconds(limits)})};
    case StreamEnd::NoAnswer:
      return TransferFailed{lib::fill("连接下载地址失败: {}", {result.error})};
    case StreamEnd::BodyError:
      if (writer) (void)writer->flush();
      return TransferFailed{lib::fill("传输中断: {}", {result.error})};
  }
  if (!writer) {
    // A 2xx answer whose head never reached us cannot happen; an empty body still opens the file.
    return TransferFailed{"传输中断"};
  }
  if (!writer->flush()) return TransferFailed{lib::fill("落盘失败: {}", {writer->error()})};
  writer.reset();
  return finalize_download(transfer.final_path, transfer.partial_path, *transfer.progress, total);
}

TransferOutcome transfer_file(const FileTransfer& transfer) {
  std::error_code error;
  fs::create_directories(transfer.target_folder, error);
  if (error) return TransferFailed{lib::fill("无法创建保存目录: {}", {error.message()})};

  const PartialClaim claim(transfer.partial_path);
  if (!claim.claimed()) return TransferFailed{"这个文件正由另一个下载任务写入，请等它结束后再试"};

  std::uint64_t partial_size = file_size_or_zero(transfer.partial_path);
  const std::uint64_t expected = transfer.expected_bytes;

  std::error_code missing;
  const auto final_size = fs::file_size(transfer.final_path, missing);
  if (!missing && final_size != 0 && final_size >= expected) {
    emit_progress(*transfer.progress, final_size, final_size, true);
    return TransferDone{transfer.final_path};
  }
  if (expected != 0 && partial_size == expected) {
    fs::rename(transfer.partial_path, transfer.final_path, error);
    if (error) return TransferFailed{lib::fill("重命名失败: {}", {error.message()})};
    emit_progress(*transfer.progress, expected, expected, true);
    return TransferDone{transfer.final_path};
  }
  // A partial file longer than the file cannot be the file's first bytes: start afresh.
  if (expected != 0 && partial_size > expected) {
    fs::remove(transfer.partial_path, error);
    partial_size = 0;
  }
  if (partial_size > 0) return stream_download(transfer, partial_size);
  if (auto segmented = download_segmented(transfer)) return std::move(*segmented);
  return stream_download(transfer, 0);
}

}  // namespace tolvdl::download
