#include "download/transfer.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "api/http_head.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "download/file_version.hpp"
#include "download/file_writer.hpp"
#include "download/http_stream.hpp"
#include "download/segments.hpp"

namespace tolvdl::download {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

TransferFailed size_mismatch(std::uint64_t size, std::uint64_t expected) {
  return TransferFailed{base::fill("文件不完整（{} / {} 字节），请重新下载",
                                   {std::to_string(size), std::to_string(expected)})};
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

// The partial file becomes the file; the records and segment files beside it go with it.
std::optional<TransferFailed> take_final_name(const FilePlace& place) {
  if (auto renamed = place.rename(place.partial_name(), place.final_name()); !renamed) {
    return TransferFailed{base::fill("重命名失败: {}", {renamed.error()})};
  }
  place.remove(place.record_name());
  place.discard_segments();
  return std::nullopt;
}

FileVersion recorded_version(const PartialRecord& record) {
  return {record.etag, record.last_modified};
}

}  // namespace

namespace {
// A file with nothing of it on disk: in segments when they pay, else in one stream.
TransferOutcome fetch_afresh(const FileTransfer& transfer, const FilePlace& place) {
  if (auto segmented = download_segmented(transfer, place)) return std::move(*segmented);
  return stream_download(transfer, place, 0, {});
}
}  // namespace

TransferFailed stalled(const TransferLimits& limits) {
  return {base::fill("连接停滞超过 {} 秒，已中断。已下载的部分保留，重试会接着下。",
                     {stall_seconds(limits)})};
}

TransferOutcome finalize_download(const FilePlace& place, ProgressContext& progress,
                                  std::uint64_t expected_size) {
  const std::uint64_t size = place.file_size(place.partial_name());
  if (expected_size != 0 && size != expected_size) return size_mismatch(size, expected_size);
  if (auto failed = take_final_name(place)) return *failed;
  emit_progress(progress, size, size, true);
  return TransferDone{place.final_path()};
}

TransferOutcome stream_download(const FileTransfer& transfer, const FilePlace& place,
                                std::uint64_t partial_size, const PartialRecord& record) {
  const TransferLimits& limits = transfer.client->limits;
  std::atomic<std::uint64_t> received{0};
  std::optional<FileWriter> writer;
  std::optional<std::string> failure;  // why a handler stopped the transfer
  std::string refusal_body;
  bool refused = false;
  bool whole_on_disk = false;  // a resume refused because the partial file is the host's file
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  // What this answer may write: its declared length, else what is left of the stated size.
  std::optional<std::uint64_t> declared;
  std::optional<std::uint64_t> room;
  std::optional<std::uint64_t> answer_total;  // the total a 206 names
  Clock::time_point last_event;
  PartialRecord current = record;  // what the partial file's record says once the head is in
  // The host names another version of the file than the partial file holds: its bytes are of
  // no use, and the file is fetched from its first byte as a 200 to If-Range would bring it.
  bool another_version = false;
  const FileVersion kept = recorded_version(record);

  StreamRequest request{.url = transfer.url, .user_agent = transfer.user_agent};
  if (partial_size > 0) {
    request.range = std::to_string(partial_size) + "-";
    request.if_range = if_range_for(kept);
  }

  StreamHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status == 403) {
      refused = true;
      return HeadDecision::Read;
    }
    if (head.status < 200 || head.status > 299) {
      if (head.status == 416 && partial_size > 0) {
        // The host's file ends exactly where the partial file does: it is all there.
        const auto host_size =
            head.content_range ? api::parse_unsatisfied_range(*head.content_range) : std::nullopt;
        if (host_size == partial_size) {
          (same_version(kept, version_of(head)) ? whole_on_disk : another_version) = true;
          return HeadDecision::Stop;
        }
        // No range is served from where the partial file ends: its bytes can be neither
        // continued nor checked, and keeping them would fail every later attempt the same way.
        place.forget_partial();
      }
      failure = base::fill("下载失败，服务器返回 {}", {status_text(head.status)});
      return HeadDecision::Stop;
    }
    declared = head.content_length;
    // A 206 counts only when it names the range asked for: from the partial file's end, or from
    // the first byte when no range was asked. Any other would put bytes in the wrong place.
    if (head.status == 206) {
      const auto range =
          head.content_range ? api::parse_content_range(*head.content_range) : std::nullopt;
      if (!range || range->first != partial_size) {
        failure = base::fill("服务器返回的范围与请求不符（{}）",
                             {head.content_range.value_or("未说明范围")});
        return HeadDecision::Stop;
      }
      declared = std::min(declared.value_or(range->length()), range->length());
      answer_total = range->total;
    }
    const bool resumed = head.status == 206 && partial_size > 0;
    // Checked here, not only by the host: If-Range may not carry a weak ETag, and a host may
    // ignore it.
    if (resumed && !same_version(kept, version_of(head))) {
      another_version = true;
      return HeadDecision::Stop;
    }
    offset = resumed ? partial_size : 0;
    // A chunked resume has no length, but its range names the total.
    total = transfer.expected_bytes != 0 ? transfer.expected_bytes
            : answer_total               ? *answer_total
                                         : head.content_length.value_or(0) + offset;
    if (declared) {
      room = declared;
    } else if (total != 0) {
      room = total > offset ? total - offset : 0;
    }
    // A new start: the old bytes go before a record names this answer's version, so that a kill
    // between leaves a record that vouches for nothing rather than for bytes of another version.
    // A resume appends to the partial file its record names.
    std::expected<base::unique_fd, std::string> opened = std::unexpected(std::string());
    if (resumed) {
      opened = place.open_partial_to_append({record, partial_size});
    } else {
      if (partial_size > 0) place.forget_partial();
      current = PartialRecord{.made_for = file_identity(transfer),
                              .etag = head.etag.value_or(""),
                              .last_modified = head.last_modified.value_or("")};
      opened = place.create_partial(current);
    }
    if (!opened) {
      failure = base::fill("打开缓存文件失败: {}", {opened.error()});
      return HeadDecision::Stop;
    }
    writer.emplace(FileWriter::adopt(std::move(*opened), limits.write_buffer, &received));
    received = offset;
    last_event = Clock::now();
    emit_progress(*transfer.progress, offset, total, false);
    return HeadDecision::Read;
  };
  handlers.on_body = [&](std::string_view piece) {
    if (refused) {
      const std::size_t room_left = limits.refusal_body_cap - refusal_body.size();
      refusal_body.append(piece.substr(0, room_left));
      return refusal_body.size() < limits.refusal_body_cap;
    }
    if (!writer) return false;
    // Never more than the answer declares, nor past the stated size when it declares nothing.
    if (room && writer->accepted() + piece.size() > *room) {
      const std::uint64_t fits = *room - writer->accepted();
      if (!writer->write(piece.substr(0, fits))) {
        failure = base::fill("写入磁盘失败: {}（磁盘可能已满）", {writer->error()});
        return false;
      }
      failure = size_mismatch(offset + writer->accepted() + (piece.size() - fits), total).text;
      return false;
    }
    if (!writer->write(piece)) {
      failure = base::fill("写入磁盘失败: {}（磁盘可能已满）", {writer->error()});
      return false;
    }
    const auto now = Clock::now();
    if (now - last_event >= limits.progress_interval) {
      if (!writer->flush()) {
        failure = base::fill("写入磁盘失败: {}（磁盘可能已满）", {writer->error()});
        return false;
      }
      emit_progress(*transfer.progress, received.load(), total, false);
      last_event = now;
    }
    return true;
  };

  const StreamResult result = run_stream(*transfer.client, request, *transfer.cancel, handlers);
  if (another_version) {
    base::log_warn(base::kLogDownload,
                   base::fill("服务器上的文件已更换，丢弃已下载的 {} 字节，从头下载 {}",
                              {std::to_string(partial_size), place.final_name()}));
    place.forget_partial();
    return fetch_afresh(transfer, place);
  }
  if (whole_on_disk) {
    place.mark_partial_whole(record, partial_size);
    return finalize_download(place, *transfer.progress,
                             transfer.expected_bytes != 0 ? transfer.expected_bytes : partial_size);
  }
  if (refused && result.end != StreamEnd::Cancelled && result.end != StreamEnd::NoAnswer) {
    return TransferFailed{
        base::fill("下载被拒绝（error_code={}）。若反复出现，请回网页重新发起任务。",
                   {refusal_code(base::utf8_lossy(refusal_body))})};
  }
  switch (result.end) {
    case StreamEnd::Complete:
      break;
    case StreamEnd::Stopped:
      if (writer) (void)writer->flush();
      return TransferFailed{failure.value_or("传输中断")};
    case StreamEnd::Cancelled:
      if (writer) (void)writer->flush();
      return TransferCancelled{};
    case StreamEnd::Stalled:
      if (writer) (void)writer->flush();
      return stalled(limits);
    case StreamEnd::NoAnswer:
      if (writer) (void)writer->flush();
      return TransferFailed{base::fill("连接下载地址失败: {}", {result.error})};
    case StreamEnd::BodyError:
      if (writer) (void)writer->flush();
      return TransferFailed{base::fill("传输中断: {}", {result.error})};
  }
  if (!writer) {
    // A 2xx answer whose head never reached us cannot happen; an empty body still opens the file.
    return TransferFailed{"传输中断"};
  }
  if (!writer->flush()) return TransferFailed{base::fill("落盘失败: {}", {writer->error()})};
  // The whole of a declared answer, ending at the total it names: a later attempt may take the
  // partial file as the host's file even when it is not of the size the service stated. A
  // resumed part counts only when its range says where it ends.
  const std::uint64_t end = offset + writer->accepted();
  const bool whole = declared && writer->accepted() == *declared &&
                     (answer_total ? end == *answer_total : offset == 0);
  if (whole) place.mark_partial_whole(current, end);
  writer.reset();
  return finalize_download(place, *transfer.progress, total);
}

FileIdentity file_identity(const FileTransfer& transfer) {
  return {.file = transfer.file_id.empty() ? transfer.url : transfer.file_id,
          .bytes = transfer.expected_bytes};
}

TransferOutcome transfer_file(const FileTransfer& transfer) {
  auto opened = FilePlace::open(
      transfer.save_folder.empty() ? transfer.target_folder : transfer.save_folder,
      transfer.target_folder, transfer.final_path, transfer.partial_path, transfer.on_disk_step);
  if (!opened) return TransferFailed{opened.error()};
  const FilePlace& place = *opened;

  const PartialClaim claim(transfer.partial_path);
  if (!claim.claimed()) return TransferFailed{"这个文件正由另一个下载任务写入，请等它结束后再试"};

  for (const std::string& name : {place.final_name(), place.partial_name()}) {
    const auto found = place.status(name);
    if (found && found->kind == platform::EntryKind::Link) {
      return TransferFailed{base::fill(kLinkRefused, {name})};
    }
  }
  const std::uint64_t expected = transfer.expected_bytes;
  const std::uint64_t final_size = place.file_size(place.final_name());
  if (final_size != 0 && final_size >= expected) {
    // A record left by a kill after the final rename goes; a partial file beside stays.
    place.drop_stale_record();
    place.discard_segments();
    emit_progress(*transfer.progress, final_size, final_size, true);
    return TransferDone{transfer.final_path};
  }

  // A file under the partial file's name that no record shows to be ours is never resumed,
  // truncated, renamed or deleted; one of ours made for another file is started afresh.
  const auto found = place.find_partial(file_identity(transfer));
  if (!found) return TransferFailed{found.error()};
  const std::uint64_t partial_size = *found ? (*found)->size : 0;
  const PartialRecord record = *found ? (*found)->record : PartialRecord{};

  // Only a partial file that holds a whole answer is the file, whatever its size: bytes past
  // the stated size from an interrupted or cut answer are resumed like any others.
  if (expected != 0 && partial_size >= expected && record.whole == partial_size) {
    if (auto failed = take_final_name(place)) return *failed;
    emit_progress(*transfer.progress, expected, expected, true);
    return TransferDone{transfer.final_path};
  }
  if (partial_size > 0) {
    // The partial file carries the file on; segment files beside it are of no further use.
    place.discard_segments();
    return stream_download(transfer, place, partial_size, record);
  }
  // An empty partial file of ours holds nothing to keep.
  if (*found) place.forget_partial();
  return fetch_afresh(transfer, place);
}

}  // namespace tolvdl::download
