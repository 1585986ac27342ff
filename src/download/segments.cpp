#include "download/segments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/http_head.hpp"
#include "base/files.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "download/file_place.hpp"
#include "download/file_version.hpp"
#include "download/file_writer.hpp"
#include "download/http_stream.hpp"

namespace tolvdl::download {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// A segment answered with another version of the file than the probe.
constexpr std::string_view kVersionChanged =
    "分段返回的文件版本与开始时不同，服务器上的文件可能已更换，请重试";

struct SegmentShared {
  const FileTransfer* transfer;
  const FilePlace* place;
  std::uint64_t total;
  ResponseHead probe;
  std::atomic<std::uint64_t> received{0};
  // Serialises the progress events of all segments, so that `received` never goes backwards.
  std::mutex event_lock;
  Clock::time_point event_time;
};

struct SegmentSuccess {};
using SegmentResult = std::variant<SegmentSuccess, TransferFailed, TransferCancelled>;

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Whether this piece is the one to show: the time is shared, so the first piece of any segment
// shows at once and the events of all segments together stay spaced.
bool segment_event_due(SegmentShared& shared) {
  const auto& limits = shared.transfer->client->limits;
  std::lock_guard guard(shared.event_lock);
  const auto now = Clock::now();
  if (now - shared.event_time < limits.progress_interval) return false;
  shared.event_time = now;
  return true;
}

SegmentResult download_segment(SegmentShared& shared, const SegmentRange& range) {
  const FileTransfer& transfer = *shared.transfer;
  const FilePlace& place = *shared.place;
  const TransferLimits& limits = transfer.client->limits;
  const std::string file = place.segment_name(range.index);
  if (place.file_size(file) == range.length()) {
    shared.received.fetch_add(range.length());
    return SegmentSuccess{};
  }

  std::optional<FileWriter> writer;
  std::optional<std::string> failure;
  const std::string wanted = std::to_string(range.first) + "-" + std::to_string(range.last);
  const auto size_failure = [&](std::uint64_t count) {
    return base::fill("分段不完整（{} / {} 字节）",
                      {std::to_string(count), std::to_string(range.length())});
  };
  StreamRequest request{
      .url = transfer.url, .user_agent = transfer.user_agent, .range = wanted, .http1_only = true};
  StreamHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status != 206) {
      failure = base::fill("分段请求返回 {}，服务端未按 Range 响应", {status_text(head.status)});
      return HeadDecision::Stop;
    }
    // Bytes of another range, or of another file (another total), must never be merged; an
    // answer that does not say which range it carries is no better.
    const auto got =
        head.content_range ? api::parse_content_range(*head.content_range) : std::nullopt;
    if (!got || got->first != range.first || got->last != range.last ||
        (got->total && *got->total != shared.total)) {
      failure = base::fill("分段范围与请求不符（请求 {}，返回 {}）",
                           {wanted, head.content_range.value_or("未说明范围")});
      return HeadDecision::Stop;
    }
    // Nor bytes of another version than the probe saw.
    if (!same_version(version_of(shared.probe), version_of(head))) {
      failure = kVersionChanged;
      return HeadDecision::Stop;
    }
    if (head.content_length && *head.content_length != range.length()) {
      failure = size_failure(*head.content_length);
      return HeadDecision::Stop;
    }
    auto opened = place.open_file(file, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) {
      failure = base::fill("创建分段文件失败: {}", {opened.error()});
      return HeadDecision::Stop;
    }
    writer.emplace(FileWriter::adopt(std::move(*opened), limits.write_buffer, &shared.received));
    return HeadDecision::Read;
  };
  handlers.on_body = [&](std::string_view piece) {
    if (!writer) return false;
    // Never more than the range, whatever the answer carries.
    if (writer->accepted() + piece.size() > range.length()) {
      failure = size_failure(writer->accepted() + piece.size());
      return false;
    }
    if (!writer->write(piece)) {
      failure = base::fill("写入分段失败: {}", {writer->error()});
      return false;
    }
    if (segment_event_due(shared)) {
      if (!writer->flush()) {
        failure = base::fill("写入分段失败: {}", {writer->error()});
        return false;
      }
      emit_progress(*transfer.progress, shared.received.load(), shared.total, false);
    }
    return true;
  };

  const StreamResult result = run_stream(*transfer.client, request, *transfer.cancel, handlers);
  switch (result.end) {
    case StreamEnd::Complete:
      break;
    case StreamEnd::Stopped:
      return TransferFailed{failure.value_or("分段传输中断")};
    case StreamEnd::Cancelled:
      if (writer) (void)writer->flush();
      return TransferCancelled{};
    case StreamEnd::Stalled:
      if (writer) (void)writer->flush();
      return TransferFailed{
          base::fill("分段停滞超过 {} 秒，已中断。已下载的分段会保留。", {stall_seconds(limits)})};
    case StreamEnd::NoAnswer:
      return TransferFailed{base::fill("分段连接失败: {}", {result.error})};
    case StreamEnd::BodyError:
      if (writer) (void)writer->flush();
      return TransferFailed{base::fill("分段传输中断: {}", {result.error})};
  }
  if (!writer) return TransferFailed{"分段传输中断"};
  if (!writer->flush()) return TransferFailed{base::fill("分段落盘失败: {}", {writer->error()})};
  if (writer->accepted() != range.length()) {
    return TransferFailed{
        base::fill("分段不完整（{} / {} 字节）",
                   {std::to_string(writer->accepted()), std::to_string(range.length())})};
  }
  return SegmentSuccess{};
}

// Copies the whole of one file into another at an offset, in the kernel where it can.
bool copy_into(int from, int to, std::uint64_t at, std::string& error) {
  loff_t in = 0;
  auto out = static_cast<loff_t>(at);
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
      error = std::strerror(errno);
      return false;
    }
    break;  // not across these file systems: copy by hand from where the kernel stopped
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), in);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    in += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), out);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return false;
      }
      done += w;
      out += w;
    }
  }
}

}  // namespace

std::optional<std::string> merge_segments(const FilePlace& place,
                                          const std::vector<SegmentRange>& ranges,
                                          std::uint64_t total, PartialRecord& record) {
  // The first segment already is the file's first bytes: it becomes the partial file, with its
  // record first, and the others are copied onto its end in order. (Copying them in parallel
  // into one file made the kernel fight over the file and cost several times the CPU on tmpfs.)
  if (ranges.empty()) return base::fill("创建缓存文件失败: {}", {"没有分段"});
  auto to = place.adopt_as_partial(place.segment_name(ranges.front().index), record);
  if (!to) return base::fill("创建缓存文件失败: {}", {to.error()});
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const std::string file = place.segment_name(ranges[i].index);
    const auto from = place.open_file(file, O_RDONLY);
    if (!from) return base::fill("打开分段失败: {}", {from.error()});
    std::string error;
    if (!copy_into(from->get(), to->get(), ranges[i].first, error)) {
      // The partial file keeps exactly the ranges merged before this one.
      (void)::ftruncate(to->get(), static_cast<off_t>(ranges[i].first));
      return base::fill("拼接分段失败: {}", {error});
    }
    place.remove(file);
  }
  if (to->close() != 0) return base::fill("落盘失败: {}", {std::strerror(errno)});
  base::log_info(base::kLogDownload,
                 base::fill("分段下载完成：{} 字节 / {} 段",
                            {std::to_string(total), std::to_string(ranges.size())}));
  return std::nullopt;
}

SegmentSettings segment_settings(std::optional<std::string_view> min_mb,
                                 std::optional<std::string_view> segments) {
  SegmentSettings settings;
  if (min_mb && base::is_valid_utf8(*min_mb)) {
    if (auto mib = base::parse_decimal(*min_mb, base::PlusSign::Allowed)) {
      // A threshold beyond 64 bits of bytes is no threshold any file reaches.
      settings.threshold_bytes = *mib > (UINT64_MAX >> 20) ? UINT64_MAX : *mib << 20;
    }
  }
  if (segments && base::is_valid_utf8(*segments)) {
    if (auto count = base::parse_decimal(*segments, base::PlusSign::Allowed);
        count && *count >= 1 && *count <= kMaxSegments) {
      settings.count = *count;
    }
  }
  return settings;
}

SegmentSettings segment_settings_from_environment() {
  return segment_settings(environment("TOLV_SEGMENT_MIN_MB"), environment("TOLV_SEGMENTS"));
}

std::vector<SegmentRange> plan_segments(std::uint64_t total, std::uint64_t count) {
  std::vector<SegmentRange> ranges;
  const std::uint64_t n = std::min(count, total);
  if (n == 0) return ranges;
  const std::uint64_t q = total / n;
  const std::uint64_t r = total % n;
  std::uint64_t first = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t length = q + (i < r ? 1 : 0);
    ranges.push_back({static_cast<std::size_t>(i), first, first + length - 1});
    first += length;
  }
  return ranges;
}

fs::path segment_path(const fs::path& partial_path, std::size_t index) {
  return fs::path(partial_path.string() + ".seg" + std::to_string(index));
}

fs::path segment_plan_path(const fs::path& partial_path) {
  return partial_path.parent_path() / ("." + partial_path.filename().string() + ".plan");
}

std::optional<TransferOutcome> download_segmented(const FileTransfer& transfer,
                                                  const FilePlace& place) {
  const SegmentSettings settings = segment_settings_from_environment();
  if (transfer.expected_bytes < settings.threshold_bytes || settings.count == 1)
    return std::nullopt;

  // The probe: one byte, to learn whether ranges are served, how large the file is and which
  // version of it the host has.
  std::optional<ResponseHead> probed_head;
  StreamHandlers probe;
  probe.on_head = [&](const ResponseHead& head) {
    probed_head = head;
    return HeadDecision::Stop;
  };
  probe.on_body = [](std::string_view) { return false; };
  const StreamResult probed = run_stream(
      *transfer.client, {.url = transfer.url, .user_agent = transfer.user_agent, .range = "0-0"},
      *transfer.cancel, probe);
  if (probed.end == StreamEnd::Cancelled) return TransferCancelled{};
  if (probed.end == StreamEnd::NoAnswer) {
    return TransferFailed{base::fill("连接下载地址失败: {}", {probed.error})};
  }
  if (probed.end == StreamEnd::Stalled) return stalled(transfer.client->limits);
  if (!probed_head || probed_head->status != 206) return std::nullopt;
  // A host that does not say which range it served cannot be trusted with ranges.
  const auto probed_range = probed_head->content_range
                                ? api::parse_content_range(*probed_head->content_range)
                                : std::nullopt;
  if (!probed_range || probed_range->first != 0) return std::nullopt;

  std::uint64_t total = probed_range->total.value_or(0);
  if (total == 0) total = transfer.expected_bytes;
  if (total == 0) return std::nullopt;
  const std::vector<SegmentRange> ranges = plan_segments(total, settings.count);
  if (ranges.size() < 2) return std::nullopt;

  const FileIdentity made_for = file_identity(transfer);
  const auto adopted =
      place.adopt_segment_plan({.made_for = made_for,
                                .total = total,
                                .count = ranges.size(),
                                .etag = probed_head->etag.value_or(""),
                                .last_modified = probed_head->last_modified.value_or("")});
  if (!adopted) return TransferFailed{adopted.error()};
  if (!*adopted) return std::nullopt;  // no segment file could be shown to be ours
  SegmentShared shared{&transfer, &place, total, *probed_head};
  shared.event_time = Clock::now() - std::chrono::seconds(1);

  std::vector<SegmentResult> results(ranges.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      workers.emplace_back([&, i] { results[i] = download_segment(shared, ranges[i]); });
    }
  }
  for (auto& result : results) {
    if (auto* failed = std::get_if<TransferFailed>(&result)) return *failed;
    if (std::holds_alternative<TransferCancelled>(result)) return TransferCancelled{};
  }
  PartialRecord record{.made_for = made_for,
                       .etag = probed_head->etag.value_or(""),
                       .last_modified = probed_head->last_modified.value_or("")};
  if (auto error = merge_segments(place, ranges, total, record)) return TransferFailed{*error};
  // Every range arrived whole and of this total: the partial file is the host's whole file.
  place.mark_partial_whole(record, total);
  place.remove(place.plan_name());
  return finalize_download(place, *transfer.progress, transfer.expected_bytes);
}

}  // namespace tolvdl::download
